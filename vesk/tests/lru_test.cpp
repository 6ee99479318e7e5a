#include "lru.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace vesk;

namespace {

// Fills one shard's current block and then sends one more access, which retires and applies the
// block and itself lands, unapplied, in slot 0 of the next block. So the first batch of a shard
// is 64 accesses and every later one 63.
std::vector<PageId> apply_batch(Lru& lru, const std::vector<std::pair<PageId, std::uint64_t>>& batch,
                                PageId trigger) {
  auto guard = pin();
  for (auto [pid, size] : batch) EXPECT_TRUE(lru.accessed(pid, size, guard).empty());
  return lru.accessed(trigger, 2, guard);
}

PageId in_shard0(std::uint64_t idx) { return idx * Lru::kShards; }

}  // namespace

TEST(Lru, AccessesApplyInBatchesAndEvictLeastRecentFirst) {
  // 8192 bytes per shard: two pages of 4096 fit.
  Lru lru(Lru::kShards * 8192);
  std::vector<std::pair<PageId, std::uint64_t>> batch;
  for (std::uint64_t i = 0; i < 64; ++i) batch.emplace_back(in_shard0(i), 4096);
  auto out = apply_batch(lru, batch, in_shard0(1000));
  ASSERT_EQ(out.size(), 62u);
  for (std::uint64_t i = 0; i < 62; ++i) EXPECT_EQ(out[i], in_shard0(i)) << i;
}

TEST(Lru, SizesCountAsPowersOfTwo) {
  // Shard capacity 4096. Page A first, then page B, then 62 filler accesses of B again: A is
  // evicted exactly when the two rounded sizes exceed 4096.
  struct Case {
    std::uint64_t a, b;
    bool a_evicted;
  };
  for (Case c : {Case{2048, 2048, false}, Case{3000, 1, true}, Case{2049, 2048, true},
                 Case{0, 4095, true}, Case{1, 2048, false}, Case{1, 4096, true}, Case{4097, 2, true}}) {
    Lru lru(Lru::kShards * 4096);
    std::vector<std::pair<PageId, std::uint64_t>> batch;
    batch.emplace_back(in_shard0(1), c.a);
    for (int i = 0; i < 63; ++i) batch.emplace_back(in_shard0(2), c.b);
    auto out = apply_batch(lru, batch, in_shard0(3));
    if (c.a_evicted)
      EXPECT_EQ(out, std::vector<PageId>{in_shard0(1)}) << c.a << " " << c.b;
    else
      EXPECT_TRUE(out.empty()) << c.a << " " << c.b;
  }
}

TEST(Lru, ZeroSizedAccessOfLowPageIdDoesNotHang) {
  Lru lru(Lru::kShards * 4096);
  std::vector<std::pair<PageId, std::uint64_t>> batch(64, {0, 0});
  EXPECT_TRUE(apply_batch(lru, batch, 256).empty());
}

TEST(Lru, ReaccessCountsWithLatestSizeAndMovesToHead) {
  Lru lru(Lru::kShards * 8192);
  std::vector<std::pair<PageId, std::uint64_t>> batch;
  // A big, B small, then A shrinks: all three fit afterwards.
  batch.emplace_back(in_shard0(1), 4096);
  batch.emplace_back(in_shard0(2), 2048);
  batch.emplace_back(in_shard0(1), 1024);
  batch.emplace_back(in_shard0(3), 4096);
  for (int i = 0; i < 60; ++i) batch.emplace_back(in_shard0(3), 4096);
  EXPECT_TRUE(apply_batch(lru, batch, in_shard0(9)).empty());

  // Next batch: B is now least recent (A was touched after it) and goes first.
  std::vector<std::pair<PageId, std::uint64_t>> second(63, {in_shard0(4), 4096});
  auto out = apply_batch(lru, second, in_shard0(9));
  // The pending access of page 9 (size 2) from the first trigger is applied first, then page 4.
  EXPECT_EQ(out, (std::vector<PageId>{in_shard0(2), in_shard0(1), in_shard0(3)}));
}

TEST(Lru, OversizedPageStaysUntilAnotherPageOfItsShardIsApplied) {
  Lru lru(300);  // one byte per shard
  std::vector<std::pair<PageId, std::uint64_t>> batch(64, {in_shard0(5), 1 << 20});
  EXPECT_TRUE(apply_batch(lru, batch, in_shard0(6)).empty());
  std::vector<std::pair<PageId, std::uint64_t>> next(63, {in_shard0(5), 1 << 20});
  next[0] = {in_shard0(7), 2};
  // Applied: 6 (evicts 5), 7 (evicts 6), then 5 again 62 times (evicts 7 once).
  auto out = apply_batch(lru, next, in_shard0(8));
  EXPECT_EQ(out, (std::vector<PageId>{in_shard0(5), in_shard0(6), in_shard0(7)}));
}

TEST(Lru, ConcurrentAccessesOnlyEvictFromTheCallersShard) {
  Lru lru(Lru::kShards * 64 * 1024);
  std::atomic<std::uint64_t> evicted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 20000; ++i) {
        auto guard = pin();
        PageId pid = rng() % 4096;
        auto out = lru.accessed(pid, 512 + rng() % 8192, guard);
        for (PageId p : out) {
          ASSERT_EQ(p % Lru::kShards, pid % Lru::kShards);
          ASSERT_LT(p, 4096u);
        }
        evicted += out.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 16 pages per shard of up to 16 KiB against 64 KiB per shard: evictions must happen.
  EXPECT_GT(evicted.load(), 0u);
  brantover::epoch::collect();
}

TEST(Lru, TooSmallCapacityStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Lru lru(255), "Please configure the cache capacity to be at least 256 bytes");
}
