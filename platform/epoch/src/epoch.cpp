#include "epoch/epoch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define BRANTOVER_EPOCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRANTOVER_EPOCH_TSAN 1
#endif
#endif

namespace brantover::epoch {
namespace {

// A participant's state word: the epoch it announced, shifted left by one, with the low bit set
// while it is pinned. Zero means not pinned.
constexpr std::uint64_t kPinned = 1;

// A thread moves its bag to the shared queue once it holds this many items, so a thread that
// retires a lot does not sit on unbounded garbage.
constexpr std::size_t kBagLimit = 64;

// Every this many outermost unpins a thread tries to collect, so deferred work runs even when
// nobody calls `collect` explicitly.
constexpr unsigned kCollectEvery = 32;

struct Participant {
  std::atomic<std::uint64_t> state{0};
};

struct Item {
  std::uint64_t epoch;
  Deferred work;
};

struct Global {
  std::atomic<std::uint64_t> epoch{0};

  std::mutex registry_mu;  // guards `participants`
  std::vector<Participant*> participants;

  std::mutex queue_mu;  // guards `queue`
  std::vector<Item> queue;

  std::atomic<std::size_t> pending{0};
};

// Never destroyed: threads that end during process exit still hand their work over to it, and
// work still queued at exit stays reachable instead of being run against half-torn-down state.
Global& global() {
  static Global* g = new Global;
  return *g;
}

void move_to_queue(std::vector<Item>& bag) {
  if (bag.empty()) return;
  Global& g = global();
  std::lock_guard lk(g.queue_mu);
  g.queue.insert(g.queue.end(), bag.begin(), bag.end());
  bag.clear();
}

struct Local {
  Participant* participant = new Participant;
  unsigned depth = 0;
  unsigned unpins = 0;
  std::vector<Item> bag;

  Local() {
    Global& g = global();
    std::lock_guard lk(g.registry_mu);
    g.participants.push_back(participant);
  }

  ~Local() {
    move_to_queue(bag);
    Global& g = global();
    {
      std::lock_guard lk(g.registry_mu);
      auto& ps = g.participants;
      ps.erase(std::remove(ps.begin(), ps.end(), participant), ps.end());
    }
    delete participant;
  }
};

Local& local() {
  thread_local Local l;
  return l;
}

// Advances the global epoch by one when every pinned participant has announced the current one.
// Returns the epoch as it stands afterwards.
std::uint64_t try_advance() {
  Global& g = global();
  std::uint64_t e = g.epoch.load(std::memory_order_seq_cst);
  {
    std::lock_guard lk(g.registry_mu);
    for (Participant* p : g.participants) {
      std::uint64_t s = p->state.load(std::memory_order_seq_cst);
      if ((s & kPinned) != 0 && (s >> 1) != e) return e;
    }
  }
  g.epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
  return g.epoch.load(std::memory_order_seq_cst);
}

}  // namespace

Guard pin() {
  Local& l = local();
  if (l.depth++ == 0) {
    std::uint64_t e = global().epoch.load(std::memory_order_seq_cst);
    // The announcement must be visible before this thread loads any shared pointer; the
    // exchange is a full barrier on the machines we run on, and the fence makes it one in the
    // language's model too. ThreadSanitizer does not understand fences, so it gets the exchange
    // alone.
    l.participant->state.exchange((e << 1) | kPinned, std::memory_order_seq_cst);
#ifndef BRANTOVER_EPOCH_TSAN
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  }
  return Guard(true);
}

Guard unprotected() { return Guard(false); }

Guard::~Guard() {
  if (!pinned_) return;
  Local& l = local();
  if (--l.depth != 0) return;
  l.participant->state.store(0, std::memory_order_seq_cst);
  if (++l.unpins % kCollectEvery == 0 || l.bag.size() >= kBagLimit) collect();
}

void Guard::defer(Deferred d) const {
  if (!pinned_) {
    d.run();
    return;
  }
  Global& g = global();
  Local& l = local();
  l.bag.push_back(Item{g.epoch.load(std::memory_order_seq_cst), d});
  g.pending.fetch_add(1, std::memory_order_relaxed);
  if (l.bag.size() >= kBagLimit) move_to_queue(l.bag);
}

void Guard::flush() const { collect(); }

std::size_t collect() {
  Local& l = local();
  move_to_queue(l.bag);
  // Two steps let work deferred at the current epoch run at once when no other thread holds a
  // pin; a pinned thread stops the second step until it unpins.
  try_advance();
  std::uint64_t e = try_advance();

  Global& g = global();
  std::vector<Item> due;
  {
    std::lock_guard lk(g.queue_mu);
    auto split = std::stable_partition(g.queue.begin(), g.queue.end(),
                                       [e](const Item& it) { return it.epoch + 2 > e; });
    due.assign(split, g.queue.end());
    g.queue.erase(split, g.queue.end());
  }
  // Run outside the lock: deferred work may pin, defer more work or collect again.
  for (const Item& it : due) it.work.run();
  g.pending.fetch_sub(due.size(), std::memory_order_relaxed);
  return due.size();
}

std::size_t pending_count() { return global().pending.load(std::memory_order_relaxed); }

bool is_pinned() { return local().depth > 0; }

}  // namespace brantover::epoch
