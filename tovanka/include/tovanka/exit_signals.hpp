// The stop signals of a node process (SIGTERM, SIGINT, SIGHUP): a service manager, a terminal
// closing or Ctrl-C ask the node to end, and it must end the way closing its window does, with
// the offline publish and the store flush, not by dying between two periodic flushes.
//
// `watch_exit_signals` installs handlers for the three signals; the handler only hands the
// signal to a watcher thread of its own, which calls `on_signal` with its number the first time
// one arrives (later ones are ignored: the exit path is already under way). `on_signal` runs on
// that thread and normally ends the process. Handlers are installed with SA_RESTART, so blocking
// reads elsewhere (standard input) are not cut short. Call once, early in `main`.
//
// Thread safety: `watch_exit_signals` is called once, from one thread; `on_signal` runs on the
// watcher thread.
#pragma once

#include <functional>

namespace tovanka {

void watch_exit_signals(std::function<void(int signal)> on_signal);

// Ends the process as `signal` would have ended it without a handler (its default action). For
// a signal that arrives before there is any exit path to run.
[[noreturn]] void die_by_signal(int signal);

}  // namespace tovanka
