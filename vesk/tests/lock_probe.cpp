// Opens a store directory's files from a second process and reports the outcome: exit code 0 when
// the open succeeded, 1 with the error's text on stdout when it failed.
#include <cstdio>

#include "config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <store directory>\n", argv[0]);
    return 2;
  }
  vesk::Config config = vesk::config_new();
  config.set_path(argv[1]);
  auto running = vesk::config_open_files(config);
  if (!running) {
    std::printf("%s\n", running.error().to_string().c_str());
    return 1;
  }
  return 0;
}
