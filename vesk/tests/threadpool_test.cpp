// The I/O pool and its one-shot result slots.
#include "threadpool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vesk;

TEST(PendingResult, DeliversAValueOrNothingWhenTheFillerGoesUnfilled) {
  {
    auto [filler, result] = pending_result_pair<int>();
    std::thread t([f = std::move(filler)]() mutable { pending_result_fill(std::move(f), 7); });
    EXPECT_EQ(pending_result_wait(std::move(result)), 7);
    t.join();
  }
  {
    auto [filler, result] = pending_result_pair<std::string>();
    { auto gone = std::move(filler); }
    EXPECT_TRUE(result.is_complete());
    EXPECT_EQ(pending_result_wait(std::move(result)), std::nullopt);
  }
  {
    // Filling after the receiver is gone leaves no trace.
    auto [filler, result] = pending_result_pair<std::vector<int>>();
    { auto gone = std::move(result); }
    pending_result_fill(std::move(filler), std::vector<int>(1000, 1));
  }
}

TEST(Threadpool, RunsJobsOnItsNamedWorkersAndReturnsTheirValues) {
  std::vector<PendingResult<std::string>> results;
  for (int i = 0; i < 20; ++i) {
    auto r = threadpool_spawn([i] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string(name) + "/" + std::to_string(i);
    });
    ASSERT_TRUE(r.ok());
    results.push_back(std::move(r).value());
  }
  for (int i = 0; i < 20; ++i) {
    auto v = pending_result_wait(std::move(results[i]));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->rfind("vesk-io-", 0), 0u) << *v;
    EXPECT_EQ(v->substr(v->find('/') + 1), std::to_string(i));
  }
  auto stats = threadpool_stats();
  EXPECT_GE(stats.spawn_counter, DESIRED_IDLE_THREADS);
  EXPECT_LE(stats.total_threads, MAX_IO_THREADS);
  EXPECT_FALSE(stats.pool_broken);
}

TEST(Threadpool, JobsMayOwnMoveOnlyState) {
  auto owned = std::make_unique<int>(41);
  auto r = threadpool_spawn([p = std::move(owned)] { return *p + 1; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pending_result_wait(std::move(r).value()), 42);
}

TEST(Threadpool, ABackedUpQueueNeverGrowsThePoolPastItsLimit) {
  // Hold every worker so the queue backs up.
  std::mutex gate;
  std::unique_lock hold(gate);
  std::vector<PendingResult<Unit>> results;
  for (int i = 0; i < 40; ++i) {
    auto r = threadpool_spawn([&gate] {
      std::lock_guard lk(gate);
      return Unit{};
    });
    ASSERT_TRUE(r.ok());
    results.push_back(std::move(r).value());
  }
  EXPECT_LE(threadpool_stats().total_threads, MAX_IO_THREADS);
  hold.unlock();
  // Busy workers count below zero in the idle balance, so whether a temporary worker was
  // started depends on how many were still waiting; every job runs either way.
  for (auto& r : results) EXPECT_TRUE(pending_result_wait(std::move(r)).has_value());
  EXPECT_LE(threadpool_stats().total_threads, MAX_IO_THREADS);
}

// A job that throws is its caller's failure: its waiter learns of it (an error for a
// Result-valued job, no value otherwise), and the workers go on serving later jobs.
TEST(Threadpool, AThrowingJobReachesItsWaiterAndKillsNoWorker) {
  for (int round = 0; round < 2 * static_cast<int>(MAX_IO_THREADS); ++round) {
    auto failing = threadpool_spawn([]() -> Result<int> { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(failing.ok());
    auto got = pending_result_wait(std::move(failing).value());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().to_string().find("disk on fire"), std::string::npos);

    auto plain = threadpool_spawn([]() -> int { throw std::runtime_error("no value"); });
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(pending_result_wait(std::move(plain).value()), std::nullopt);
  }
  auto after = threadpool_spawn([] { return 5; });
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(pending_result_wait(std::move(after).value()), 5);
  auto stats = threadpool_stats();
  EXPECT_FALSE(stats.pool_broken);
  EXPECT_GE(stats.total_threads, DESIRED_IDLE_THREADS) << "the permanent workers are all alive";
}
