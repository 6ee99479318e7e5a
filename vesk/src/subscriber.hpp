// Write subscribers: parties that learn of each write to a key under a prefix of a tree.
//
// A write takes part in two steps around the moment it becomes visible: before its change is
// linked, `reserve_subscribers` sends every interested subscriber the receiving half of a fresh
// result slot and keeps the filling halves; once linked, `complete_broadcast` fills each with
// the event. A write that has to retry drops its reservation instead, and each of those slots
// completes without an event. Subscribers thus see events in the order the writers reserved
// them. While no subscriber was ever added, a write pays one flag test and nothing else.
//
// Thread safety: every function may be called from any thread. Sends happen under the
// registry's read lock, so a full bounded (or a zero-capacity) channel holds the writer there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "threadpool.hpp"
#include "vesk/ivec.hpp"

namespace vesk {

// A multi-producer channel: bounded (a fixed number of slots), unbounded, or zero-capacity (a
// send waits until the receiver takes the item). A send fails only once the receiver is gone;
// the receiver sees the end once every sender is gone and the queue is empty.
template <class T>
class Channel {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::optional<std::size_t> capacity;  // none: unbounded; 0: zero-capacity
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::uint64_t pushed = 0;  // items ever queued
    std::uint64_t taken = 0;   // items ever received
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        --s_->senders;
      }
      s_->cv.notify_all();
    }

    // Waits while a bounded channel is full, or until the receiver of a zero-capacity channel
    // has taken the item. False (the item is dropped) when the receiver is gone.
    bool send(T item) {
      std::unique_lock lk(s_->mu);
      auto room = [&] {
        return !s_->receiver_alive || !s_->capacity || *s_->capacity == 0 ||
               s_->items.size() < *s_->capacity;
      };
      s_->cv.wait(lk, room);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(item));
      std::uint64_t ticket = ++s_->pushed;
      s_->cv.notify_all();
      if (s_->capacity && *s_->capacity == 0) {
        s_->cv.wait(lk, [&] { return s_->taken >= ticket || !s_->receiver_alive; });
        if (s_->taken < ticket) {
          // Nobody will ever take it; it was not delivered.
          s_->items.clear();
          return false;
        }
      }
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        s_->receiver_alive = false;
        s_->items.clear();
      }
      s_->cv.notify_all();
    }
    // The next item; none once every sender is gone and nothing is queued.
    std::optional<T> recv() {
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
      return take(lk);
    }
    std::optional<T> try_recv() {
      std::unique_lock lk(s_->mu);
      return take(lk);
    }
    bool disconnected() const {
      std::lock_guard lk(s_->mu);
      return s_->senders == 0;
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>& lk) {
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      ++s_->taken;
      lk.unlock();
      s_->cv.notify_all();
      return item;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::optional<std::size_t> capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

template <class T>
auto channel_bounded(std::size_t slots) { return Channel<T>::make(slots); }
template <class T>
auto channel_unbounded() { return Channel<T>::make(std::nullopt); }
template <class T>
auto channel_zero_capacity() { return Channel<T>::make(0); }

// Resumes an asynchronous task that waits for events. Copyable; waking uses up the copy.
using Waker = std::function<void()>;

// What a subscriber learns of one write.
struct SubscriberEvent {
  enum class Kind : std::uint8_t { Insert, Remove };
  Kind kind = Kind::Insert;
  IVec key;
  IVec value;  // Insert only

  static SubscriberEvent insert(IVec key, IVec value) {
    return SubscriberEvent{Kind::Insert, std::move(key), std::move(value)};
  }
  static SubscriberEvent remove(IVec key) { return SubscriberEvent{Kind::Remove, std::move(key), IVec()}; }
};

// One subscriber's view of one write: filled with the event, or complete without one when the
// write was retried (or the writer went away).
using EventSlot = PendingResult<SubscriberEvent>;
using EventSender = Channel<EventSlot>::Sender;
using EventReceiver = Channel<EventSlot>::Receiver;

struct SubscriberEntry {
  std::optional<Waker> waker;
  EventSender sender;
};

struct SubscriberMap {
  std::shared_mutex mu;
  std::unordered_map<std::size_t, SubscriberEntry> entries;
};

class SubscriberRegistry {
 public:
  SubscriberRegistry() = default;
  SubscriberRegistry(const SubscriberRegistry&) = delete;
  SubscriberRegistry& operator=(const SubscriberRegistry&) = delete;
  // Cuts every subscriber off.
  ~SubscriberRegistry();

  // Registers a subscriber for keys under `prefix` (the empty prefix: every key); the returned
  // id names it within that prefix. The store itself never subscribes.
  std::size_t add_subscriber(std::span<const std::uint8_t> prefix, EventSender sender,
                             std::optional<Waker> waker = std::nullopt);

  std::shared_mutex mu;
  std::map<std::vector<std::uint8_t>, std::shared_ptr<SubscriberMap>> prefixes;  // guarded by mu
  std::atomic<bool> ever_subscribed{false};

 private:
  std::atomic<std::size_t> next_id_{0};
};

struct PendingBroadcast {
  std::vector<std::pair<std::optional<Waker>, PendingResultFiller<SubscriberEvent>>> entries;
};

// Reserves a slot with every subscriber whose prefix the key starts with (shorter prefixes
// first); none when no subscriber was reached.
std::optional<PendingBroadcast> reserve_subscribers(SubscriberRegistry& registry,
                                                    std::span<const std::uint8_t> key);
// Gives every reserved subscriber its copy of the event and wakes it.
void complete_broadcast(PendingBroadcast broadcast, const SubscriberEvent& event);
// Ends a reservation without an event; wakers are released unwoken.
void drop_pending_broadcast(PendingBroadcast broadcast);
// Releases every subscriber's sender (disconnecting its channel), then wakes its waker.
void disconnect_subscribers(SubscriberRegistry& registry);

}  // namespace vesk
