// The first-in-first-out queue behind subscribers and reply channels. Producers never wait:
// past its nominal capacity the queue keeps growing until its memory cap, then drops its oldest
// entries (with one log line per overflow episode).
#pragma once

#include "zenoh/result.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brantover::zenoh::detail {

template <class T>
class Queue {
 public:
  Queue(std::size_t capacity, std::size_t max_bytes, std::string name)
      : capacity_(capacity), max_bytes_(max_bytes), name_(std::move(name)) {}

  // Adds `item`, which accounts for `bytes` of memory. Returns false (and drops the item) only
  // when the queue is already closed.
  bool push(T item, std::size_t bytes) {
    std::shared_ptr<std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      add_locked(std::move(item), bytes);
      notify = notify_;
    }
    cv_.notify_one();
    if (notify && *notify) (*notify)();
    return true;
  }

  // Adds every (item, bytes) of `items` in order, under the same rules as `push`, with one wake-up
  // for all of them: a receiver that takes a whole batch of a peer's messages at once would
  // otherwise wake its reader once per message.
  bool push_many(std::vector<std::pair<T, std::size_t>>& items) {
    if (items.empty()) return true;
    std::shared_ptr<std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (auto& [item, bytes] : items) add_locked(std::move(item), bytes);
      notify = notify_;
    }
    cv_.notify_all();
    if (notify && *notify) (*notify)();
    return true;
  }

  void close() {
    std::shared_ptr<std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      notify = notify_;
      if (dropped_) spdlog::info("zenoh: queue of {} closed; {} entries were dropped in all", name_, dropped_);
    }
    cv_.notify_all();
    if (notify && *notify) (*notify)();
  }

  Result<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  Result<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) return make_error("timeout");
    return take_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto r = take_locked();
    return std::optional<T>(std::move(r.value()));
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void set_notify(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    notify_ = std::make_shared<std::function<void()>>(std::move(wake));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void add_locked(T item, std::size_t bytes) {
    items_.emplace_back(std::move(item), bytes);
    bytes_ += bytes;
    std::size_t dropped_now = 0;
    while (items_.size() > capacity_ && bytes_ > max_bytes_ && items_.size() > 1) {
      bytes_ -= items_.front().second;
      items_.pop_front();
      ++dropped_;
      ++dropped_now;
    }
    if (dropped_now && !overflowing_) {
      overflowing_ = true;
      spdlog::warn("zenoh: queue of {} is over {} bytes: dropping its oldest entries", name_, max_bytes_);
    }
    if (items_.size() <= capacity_ && overflowing_) {
      overflowing_ = false;
    }
  }

  Result<T> take_locked() {
    if (items_.empty()) return make_error("closed");
    T item = std::move(items_.front().first);
    bytes_ -= items_.front().second;
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  bool overflowing_ = false;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> notify_;
};

}  // namespace brantover::zenoh::detail
