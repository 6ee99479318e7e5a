// Epoch-based memory reclamation.
//
// A thread that reads shared records without locks pins itself first (`pin()`); while the
// returned `Guard` lives, no record that a writer retires through `defer` is released. A retired
// record is released (or a deferred task run) only after every thread that was pinned at the
// moment of the `defer` call has unpinned. Threads pinned later never delay it past their own
// unpin.
//
// How it works: a process-wide epoch counter advances only when every pinned thread has
// announced the current epoch. Work deferred at epoch e is safe to run once the counter has
// reached e + 2: by then each thread pinned at the time of the defer has passed through an unpin.
// Deferred work collects in a small per-thread bag, moves to a shared queue when the bag fills,
// when `flush` is called or when the thread ends, and runs on whichever thread collects it.
//
// Thread safety: every function here may be called from any thread. A `Guard` belongs to the
// thread that pinned it and must be dropped on that thread. Pins nest; only the outermost one
// announces and withdraws the thread. Dropping the outermost guard, `flush` and `collect` may run
// due deferred work on the calling thread, so do not hold a lock there that deferred work takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace brantover::epoch {

// One unit of deferred work: a plain function and its argument, so that retiring a record needs
// no allocation of its own.
struct Deferred {
  void (*call)(void*) = nullptr;
  void* arg = nullptr;

  void run() const { call(arg); }
};

class Guard {
 public:
  Guard(Guard&& other) noexcept : pinned_(std::exchange(other.pinned_, false)) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // True when this guard holds a pin; a guard from `unprotected()` does not.
  bool is_pinned() const { return pinned_; }

  // Runs `d` once every thread pinned now has unpinned. Through an unprotected guard it runs at
  // once, on the calling thread.
  void defer(Deferred d) const;

  // Defers a callable; it is moved onto the heap until it runs.
  template <class F>
  void defer_fn(F&& f) const {
    using Fn = std::decay_t<F>;
    auto* boxed = new Fn(std::forward<F>(f));
    defer(Deferred{[](void* p) {
                     std::unique_ptr<Fn> fn(static_cast<Fn*>(p));
                     (*fn)();
                   },
                   boxed});
  }

  // Defers `delete p`.
  template <class T>
  void defer_delete(T* p) const {
    defer(Deferred{[](void* q) { delete static_cast<T*>(q); }, p});
  }

  // Hands this thread's pending deferred work to the shared queue and tries to run what is due.
  void flush() const;

 private:
  friend Guard pin();
  friend Guard unprotected();
  explicit Guard(bool pinned) : pinned_(pinned) {}

  bool pinned_;
};

// Pins the calling thread until the returned guard is dropped.
Guard pin();

// A guard that holds no pin: deferring through it runs the work at once. For single-owner
// teardown paths where no other thread can reach the records any more.
Guard unprotected();

// Moves the calling thread's pending work to the shared queue, tries to advance the epoch and
// runs every deferred item that is due. Returns the number of items run. Never blocks on other
// threads' pins; work still protected by a pin stays queued.
std::size_t collect();

// Number of deferred items not yet run, over all threads (for tests and diagnostics).
std::size_t pending_count();

// True when the calling thread holds a pin.
bool is_pinned();

}  // namespace brantover::epoch
