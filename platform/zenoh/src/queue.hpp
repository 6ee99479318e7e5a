// The first-in-first-out queue behind subscribers and reply channels. Producers never wait:
// past its nominal capacity the queue keeps growing until its memory cap, then drops its oldest
// entries (with one log line per overflow episode).
#pragma once

#include "zenoh/result.hpp"
#include "zenoh/session.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brantover::zenoh::detail {

// The samples of one read from a peer: their payloads back to back and the keys they name, one
// copy for every subscriber queue they go to. Counted by hand rather than through a shared_ptr:
// the network thread sets the count once for all the samples it queues, instead of once each.
struct SampleBatch {
  std::unique_ptr<std::uint8_t[]> payloads;  // left uninitialised: every byte is copied over
  std::vector<std::string> keys;
  std::atomic<std::size_t> refs{0};  // the BatchRefs that point here
};

// One sample's place in a SampleBatch; the last one to go frees the batch. Move-only.
class BatchRef {
 public:
  BatchRef() = default;
  // Takes one of the references already counted in `batch->refs`.
  BatchRef(SampleBatch* batch, std::uint32_t key, std::uint32_t offset, std::uint32_t size)
      : batch_(batch), key_(key), offset_(offset), size_(size) {}
  BatchRef(BatchRef&& o) noexcept
      : batch_(std::exchange(o.batch_, nullptr)), key_(o.key_), offset_(o.offset_), size_(o.size_) {}
  BatchRef& operator=(BatchRef&& o) noexcept {
    if (this != &o) {
      release();
      batch_ = std::exchange(o.batch_, nullptr);
      key_ = o.key_;
      offset_ = o.offset_;
      size_ = o.size_;
    }
    return *this;
  }
  BatchRef(const BatchRef&) = delete;
  BatchRef& operator=(const BatchRef&) = delete;
  ~BatchRef() { release(); }

  explicit operator bool() const noexcept { return batch_ != nullptr; }
  Sample sample() const {
    const std::uint8_t* p = batch_->payloads.get() + offset_;
    return Sample{batch_->keys[key_], Bytes(p, p + size_)};
  }
  void release() noexcept {
    if (batch_ && batch_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete batch_;
    batch_ = nullptr;
  }

 private:
  SampleBatch* batch_ = nullptr;
  std::uint32_t key_ = 0, offset_ = 0, size_ = 0;
};

// A sample as a queue holds it: either whole, or as its place in a SampleBatch. The Sample a
// reader gets is built from the batch on the reader's thread, so that the network thread makes
// no allocation per sample and each sample's memory is taken and given back by the same thread;
// a batch goes once its last sample has left every queue. Small, as the queue moves it twice.
struct QueuedSample {
  std::unique_ptr<Sample> whole;
  BatchRef ref;

  QueuedSample() = default;
  explicit QueuedSample(Sample s) : whole(std::make_unique<Sample>(std::move(s))) {}
  explicit QueuedSample(BatchRef r) : ref(std::move(r)) {}

  Sample take() && {
    if (whole) return std::move(*whole);
    Sample s = ref.sample();
    ref.release();
    return s;
  }
};

template <class T>
struct Stored {
  using type = T;
  static T take(T&& item) { return std::move(item); }
};
template <>
struct Stored<Sample> {
  using type = QueuedSample;
  static Sample take(QueuedSample&& item) { return std::move(item).take(); }
};

template <class T>
class Queue {
 public:
  using Item = typename Stored<T>::type;

  Queue(std::size_t capacity, std::size_t max_bytes, std::string name)
      : capacity_(capacity), max_bytes_(max_bytes), name_(std::move(name)) {}

  // Adds `item`, which accounts for `bytes` of memory. Returns false (and drops the item) only
  // when the queue is already closed.
  bool push(T item, std::size_t bytes) {
    std::shared_ptr<std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      add_locked(Item(std::move(item)), bytes);
      notify = notify_;
    }
    cv_.notify_one();
    if (notify && *notify) (*notify)();
    return true;
  }

  // Adds every (item, bytes) of `items` in order, under the same rules as `push`, with one wake-up
  // for all of them: a receiver that takes a whole batch of a peer's messages at once would
  // otherwise wake its reader once per message. Leaves `items` moved from.
  bool push_many(std::vector<std::pair<Item, std::size_t>>& items) {
    if (items.empty()) return true;
    std::shared_ptr<std::function<void()>> notify;
    // A slice at a time, so that a reader taking the first samples of a large batch is not held
    // off until the last one is in.
    for (std::size_t i = 0; i < items.size();) {
      const std::size_t end = std::min(items.size(), i + kSlice);
      {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        for (; i < end; ++i) add_locked(std::move(items[i].first), items[i].second);
        notify = notify_;
      }
      cv_.notify_all();
    }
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
    std::optional<Item> item;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return count_ != 0 || closed_; });
      item = take_locked();
    }
    if (!item) return make_error("closed");
    return Stored<T>::take(std::move(*item));
  }

  Result<T> recv_for(std::chrono::milliseconds timeout) {
    std::optional<Item> item;
    {
      std::unique_lock lock(mutex_);
      // Only an empty queue reads the clock: a reader keeping up with a stream finds one waiting.
      const bool ready = count_ != 0 || closed_;
      if (!ready && !cv_.wait_for(lock, timeout, [&] { return count_ != 0 || closed_; })) return make_error("timeout");
      item = take_locked();
    }
    if (!item) return make_error("closed");
    return Stored<T>::take(std::move(*item));
  }

  std::optional<T> try_recv() {
    std::optional<Item> item;
    {
      std::lock_guard lock(mutex_);
      item = take_locked();
    }
    if (!item) return std::nullopt;
    return std::optional<T>(Stored<T>::take(std::move(*item)));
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
    return count_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  struct Entry {
    Item item;
    std::size_t bytes = 0;
  };

  // The entries live in fixed-size segments, and a segment that has been read is kept for the
  // next ones: a producer and a reader on two threads would otherwise trade every entry's memory
  // between them, and one growing array would be copied whole, under the lock, as it grows.
  static constexpr std::size_t kSegment = 128;
  struct Segment {
    Entry entries[kSegment];
  };

  Entry& at_locked(std::size_t i) {
    const std::size_t pos = head_ + i;
    return segments_[pos / kSegment]->entries[pos % kSegment];
  }

  void add_locked(Item&& item, std::size_t bytes) {
    if (head_ + count_ == segments_.size() * kSegment) {
      if (spare_) {
        segments_.push_back(std::move(spare_));
      } else {
        segments_.push_back(std::make_unique<Segment>());
      }
    }
    Entry& e = at_locked(count_);
    e.item = std::move(item);
    e.bytes = bytes;
    ++count_;
    bytes_ += bytes;
    std::size_t dropped_now = 0;
    while (count_ > capacity_ && bytes_ > max_bytes_ && count_ > 1) {
      pop_front_locked();
      ++dropped_;
      ++dropped_now;
    }
    if (dropped_now && !overflowing_) {
      overflowing_ = true;
      spdlog::warn("zenoh: queue of {} is over {} bytes: dropping its oldest entries", name_, max_bytes_);
    }
    if (count_ <= capacity_ && overflowing_) {
      overflowing_ = false;
    }
  }

  // `moved_out`: the item was taken by a reader and holds nothing any more.
  void pop_front_locked(bool moved_out = false) {
    Entry& e = at_locked(0);
    bytes_ -= e.bytes;
    if (!moved_out) e.item = Item();
    --count_;
    if (++head_ == kSegment) {
      spare_ = std::move(segments_.front());
      segments_.pop_front();
      head_ = 0;
    }
  }

  std::optional<Item> take_locked() {
    if (count_ == 0) return std::nullopt;
    std::optional<Item> item(std::move(at_locked(0).item));
    pop_front_locked(true);
    return item;
  }

  static constexpr std::size_t kSlice = 256;

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Segment>> segments_;
  std::unique_ptr<Segment> spare_;  // the last segment read, for the next one needed
  std::size_t head_ = 0;            // of the first entry, in segments_.front()
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  bool overflowing_ = false;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> notify_;
};

}  // namespace brantover::zenoh::detail
