// Runs the lock probe (a second process that tries to open the store at a directory) and
// collects what it printed. Built into the tests that need another process as the second opener.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace vesk::testing {

struct ProbeRun {
  int exit_code = -1;  // -1 when the probe could not run or did not exit normally
  std::string output;
};

inline ProbeRun run_lock_probe(const std::filesystem::path& dir) {
  ProbeRun run;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::string probe = VESK_LOCK_PROBE;
  std::string path = dir.string();
  char* argv[] = {probe.data(), path.data(), nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (spawned != 0) {
    ::close(pipefd[0]);
    return run;
  }
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace vesk::testing
