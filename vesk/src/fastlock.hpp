// A try-only lock of one byte stored beside the data it guards. Nobody ever waits for it: a
// thread that finds it taken leaves its work for the holder or for a later thread. That is the
// whole point: the page LRU must never make a reader block behind another reader's bookkeeping.
//
// Thread safety: `try_lock` from any thread; the returned guard belongs to the thread that got it.
#pragma once

#include <atomic>
#include <optional>

#include "lib.hpp"

namespace vesk {

template <class T>
class FastLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ && !lock_->locked_.exchange(false, std::memory_order_release))
        fatal("assertion failed: self.mu.lock.swap(false, Release)");
    }
    T& operator*() const { return lock_->inner_; }
    T* operator->() const { return &lock_->inner_; }

   private:
    friend class FastLock;
    explicit Guard(FastLock* l) : lock_(l) {}
    FastLock* lock_;
  };

  template <class... A>
  explicit FastLock(A&&... args) : inner_(std::forward<A>(args)...) {}
  FastLock(const FastLock&) = delete;
  FastLock& operator=(const FastLock&) = delete;

  // One attempt; none when another thread holds the lock.
  std::optional<Guard> try_lock() {
    bool expected = false;
    if (!locked_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return std::nullopt;
    return Guard(this);
  }

 private:
  std::atomic<bool> locked_{false};
  T inner_;
};

}  // namespace vesk
