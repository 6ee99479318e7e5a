/*
 * Tests values created on first use and the read side of the global access lock. Threads race to
 * force one static value, and the metrics record is checked for identity, zeroed contents and
 * 128-byte spacing. Read guards normally count themselves in a counter that must return to zero;
 * past its limit they hold a shared lock instead.
 */
#include "lazy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vesk;

namespace {
std::atomic<int> init_runs{0};
int slow_init() {
  init_runs.fetch_add(1);
  // The pause keeps the first run open long enough for other threads to arrive while it is in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 42;
}
constinit Lazy<int> test_global(&slow_init);
}  // namespace

TEST(Lazy, RacingForcesRunTheInitialiserOnce) {
  EXPECT_FALSE(test_global.is_created());
  std::vector<std::thread> threads;
  std::vector<int*> seen(8);
  // Each thread writes only its own slot, so the vector needs no lock; the joins make the writes
  // visible to the checks below.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &test_global.force(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(init_runs.load(), 1);
  for (int* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], 42);
}

TEST(Lazy, MetricsRecordIsOneZeroedRecord) {
  Metrics& m = global_metrics();
  EXPECT_EQ(&m, &global_metrics());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&m) % 128, 0u);
  ASSERT_EQ(m.histograms.size(), 41u);
  for (const auto& h : m.histograms) {
    ASSERT_EQ(h.buckets.size(), 65536u);
    EXPECT_EQ(h.sum + h.count, 0u);
  }
  for (const auto& c : m.counters) EXPECT_EQ(c.value.load(), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&m.counters[1]) - reinterpret_cast<std::uintptr_t>(&m.counters[0]),
            128u);
}

TEST(GlobalAccessLock, ReadersShareIt) {
  GlobalAccessLock& lock = global_access_lock();
  EXPECT_EQ(&lock, &global_access_lock());
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        auto guard = access_lock_read();
        inside.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  }
  {
    auto held = access_lock_read();
    // At least 1 rather than exactly 1, since the four reader threads may be counted at the same
    // moment.
    EXPECT_GE(lock.counter.load(), 1u);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lock.counter.load(), 0u);
}

TEST(GlobalAccessLock, PastTheCounterLimitReadersUseTheSharedLock) {
  GlobalAccessLock lock;
  // Presetting 2^31 reaches the limit without that many readers.
  lock.counter.store(std::uint64_t{1} << 31);
  {
    AccessReadGuard guard(lock);
    EXPECT_EQ(lock.counter.load(), std::uint64_t{1} << 31) << "the increment is undone";
    EXPECT_FALSE(lock.rw.try_lock()) << "the shared side is held";
  }
  EXPECT_TRUE(lock.rw.try_lock());
  lock.rw.unlock();
}
