// Process-wide globals created on first use and never released: every store opened in the
// process shares them. Forcing a global that exists is one atomic load; creation is serialised by
// a spin flag, so each initialiser runs exactly once. An initialiser must never force its own
// global.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <utility>

#include "histogram.hpp"
#include "lib.hpp"

namespace vesk {

template <class T>
class Lazy {
 public:
  using Init = T (*)();
  constexpr explicit Lazy(Init init) : init_(init) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& force() {
    if (T* v = value_.load(std::memory_order_acquire)) return *v;
    bool expected = false;
    while (!lock_.compare_exchange_weak(expected, true, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      expected = false;
    }
    if (T* v = value_.load(std::memory_order_acquire)) {
      if (!lock_.exchange(false, std::memory_order_release)) fatal("assertion failed: unlock");
      return *v;
    }
    T* cell = new T(init_());
    if (value_.exchange(cell, std::memory_order_acq_rel) != nullptr)
      fatal("assertion failed: old.is_null()");
    if (!lock_.exchange(false, std::memory_order_release)) fatal("assertion failed: unlock");
    return *cell;
  }

  // Whether the value exists yet (for tests).
  bool is_created() const { return value_.load(std::memory_order_acquire) != nullptr; }

 private:
  Init init_;
  std::atomic<T*> value_{nullptr};
  std::atomic<bool> lock_{false};
};

// The process-wide lock that every get, insert, cleaning step and log flush holds for reading.
// Readers go through a counter while it stays below 2^31 and fall back to the shared side of the
// reader-writer lock beyond that.
struct GlobalAccessLock {
  std::atomic<std::uint64_t> counter{0};
  std::shared_mutex rw;
};

class AccessReadGuard {
 public:
  explicit AccessReadGuard(GlobalAccessLock& lock);
  AccessReadGuard(const AccessReadGuard&) = delete;
  AccessReadGuard& operator=(const AccessReadGuard&) = delete;
  ~AccessReadGuard();

 private:
  GlobalAccessLock& lock_;
  bool counted_;
};

Metrics& global_metrics();
GlobalAccessLock& global_access_lock();
// Takes the read side of the global access lock. Never fails.
AccessReadGuard access_lock_read();

// For tests: whether the globals exist yet.
bool global_metrics_created();
bool global_access_lock_created();

}  // namespace vesk
