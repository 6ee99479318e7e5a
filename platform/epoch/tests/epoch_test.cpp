/*
 * Drives pinning, deferral and collection from real threads and checks when deferred work runs.
 * The epoch counter and the queue belong to the whole process, and deferred tasks write to test
 * locals by reference, so tests poll with `collect_until` before those locals go away.
 * `PinnedThread` supplies a second thread whose pin starts and ends on command. The last test
 * races readers against writers over one shared pointer.
 */
#include "epoch/epoch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ep = brantover::epoch;

namespace {

// Collects until `done` holds or the attempts run out; other tests' threads may still be
// finishing, so a single collect is not always enough.
template <class Pred>
bool collect_until(Pred done) {
  for (int i = 0; i < 1000; ++i) {
    ep::collect();
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

// A thread that pins itself and holds the pin until told to let go.
class PinnedThread {
 public:
  PinnedThread() {
    thread_ = std::thread([this] {
      // Declared outside the lock's scope, so `mu_` is free again before the unpin, which may run
      // deferred work.
      auto guard = ep::pin();
      {
        std::unique_lock lk(mu_);
        pinned_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return release_; });
      }
    });
    // Returning only once the pin is held makes whatever the test defers next wait for this
    // thread.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return pinned_; });
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Covers a test that leaves early through a failed ASSERT; destroying a joinable `std::thread`
  // would terminate the process.
  ~PinnedThread() {
    if (thread_.joinable()) release();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pinned_ = false;
  bool release_ = false;
  std::thread thread_;
};

}  // namespace

TEST(Epoch, DeferredWorkWaitsForEveryThreadPinnedAtTheTime) {
  PinnedThread reader;
  std::atomic<bool> ran{false};
  {
    auto guard = ep::pin();
    guard.defer_fn([&ran] { ran.store(true); });
  }
  // If the reader announced epoch r, the counter stops at r + 1, while the task is due at r + 2 at
  // the earliest.
  for (int i = 0; i < 200; ++i) {
    ep::collect();
    ASSERT_FALSE(ran.load()) << "deferred work ran while a thread pinned at the defer was pinned";
  }
  reader.release();
  EXPECT_TRUE(collect_until([&] { return ran.load(); }));
}

TEST(Epoch, UnprotectedGuardRunsAtOnce) {
  auto guard = ep::unprotected();
  EXPECT_FALSE(guard.is_pinned());
  bool ran = false;
  guard.defer_fn([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Epoch, NestedPinsUnpinOnlyAtTheOutermost) {
  EXPECT_FALSE(ep::is_pinned());
  {
    auto outer = ep::pin();
    {
      auto inner = ep::pin();
      EXPECT_TRUE(ep::is_pinned());
    }
    EXPECT_TRUE(ep::is_pinned());
  }
  EXPECT_FALSE(ep::is_pinned());
}

TEST(Epoch, OwnPinDelaysOwnDeferredWork) {
  std::atomic<bool> ran{false};
  {
    auto guard = ep::pin();
    guard.defer_fn([&ran] { ran.store(true); });
    // Say the pin and the item both carry epoch 5: the first advance reaches 6, the second stops
    // at this thread's announced 5, and 5 + 2 > 6 keeps the item queued.
    guard.flush();
    EXPECT_FALSE(ran.load());
  }
  EXPECT_TRUE(collect_until([&] { return ran.load(); }));
}

TEST(Epoch, WorkOfAnEndedThreadIsCollectedElsewhere) {
  std::atomic<int> runs{0};
  std::thread([&runs] {
    auto guard = ep::pin();
    // Ten items stay below the bag limit of 64, so they reach the shared queue only when the
    // ending thread's local state is destroyed.
    for (int i = 0; i < 10; ++i) guard.defer_fn([&runs] { runs.fetch_add(1); });
  }).join();
  EXPECT_TRUE(collect_until([&] { return runs.load() == 10; }));
}

TEST(Epoch, DeferredWorkMayDeferMore) {
  std::atomic<bool> second{false};
  {
    auto guard = ep::pin();
    guard.defer_fn([&second] {
      auto inner = ep::pin();
      // This item is deferred after the running collect has taken its due items, so it needs
      // another collect.
      inner.defer_fn([&second] { second.store(true); });
    });
  }
  EXPECT_TRUE(collect_until([&] { return second.load(); }));
}

// Readers dereference a shared record while writers replace and retire it. Under AddressSanitizer
// a premature release is a use-after-free; under ThreadSanitizer a release that is not ordered
// after the readers' accesses is a data race.
TEST(Epoch, RetiredRecordsOutliveTheirReaders) {
  struct Record {
    std::uint64_t value;
    std::uint64_t check;
  };
  std::atomic<Record*> shared{new Record{0, ~std::uint64_t{0}}};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto guard = ep::pin();
        Record* rec = shared.load(std::memory_order_acquire);
        if (rec->check != ~rec->value) bad.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint64_t i = 0; i < 20000; ++i) {
        std::uint64_t v = i * 2 + static_cast<std::uint64_t>(w);
        auto* fresh = new Record{v, ~v};
        auto guard = ep::pin();
        // The exchange hands each old record to exactly one writer, so none is retired twice, and
        // unlinks it before the defer, so later pins cannot find it.
        Record* old = shared.exchange(fresh, std::memory_order_acq_rel);
        guard.defer_delete(old);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(bad.load(), 0u);
  // The last record was never retired, and with all threads joined nobody else can reach it.
  delete shared.load();
  EXPECT_TRUE(collect_until([] { return ep::pending_count() == 0; }));
}
