#include "brantover/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using brantover::async::Mutex;
using brantover::async::MutexGuard;
using brantover::async::Runtime;
using brantover::async::Task;

TEST(Mutex, TryLockAndGuardRelease) {
  Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->owns_lock());
  EXPECT_FALSE(m.try_lock());
  MutexGuard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_FALSE(m.try_lock());
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  EXPECT_TRUE(m.try_lock());
}

// Many tasks on two runtimes increment a plain counter under the lock, with suspension points
// inside the critical section; a broken mutex shows as a lost update (and a TSan report).
TEST(Mutex, ExcludesTasksOfTwoRuntimes) {
  Runtime app(4), shell(3);
  Mutex m;
  long counter = 0;
  int inside = 0;
  bool overlap = false;
  constexpr int kTasksPerRuntime = 40, kRounds = 25;
  std::atomic<int> finished{0};
  std::promise<void> all;
  auto body = [&]() -> Task<void> {
    for (int r = 0; r < kRounds; ++r) {
      auto guard = co_await m.lock();
      if (++inside != 1) overlap = true;
      long v = counter;
      if (r % 5 == 0) co_await brantover::async::sleep_for(100us);
      counter = v + 1;
      --inside;
    }
    if (finished.fetch_add(1) + 1 == 2 * kTasksPerRuntime) all.set_value();
  };
  for (int i = 0; i < kTasksPerRuntime; ++i) {
    app.spawn(body());
    shell.spawn(body());
  }
  all.get_future().wait();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(counter, 2L * kTasksPerRuntime * kRounds);
  EXPECT_FALSE(overlap);
}

// While one task holds the permit, waiters queue up from both runtimes in a known order; they
// must then get the permit in exactly that order, and a newcomer that arrives while the permit
// is being handed on must not overtake them.
TEST(Mutex, WaitersAreServedFirstInFirstOut) {
  Runtime app(3), shell(3);
  Mutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);

  constexpr int kWaiters = 12;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::promise<void> all;
  // The index is a parameter: a coroutine lambda's captures die with the lambda object.
  auto waiter = [&](int i) -> Task<void> {
    auto guard = co_await m.lock();
    {
      std::lock_guard l(order_mutex);
      order.push_back(i);
    }
    co_await brantover::async::sleep_for(1ms);
    guard.unlock();
    if (done.fetch_add(1) + 1 == kWaiters) all.set_value();
  };
  for (int i = 0; i < kWaiters; ++i) {
    Runtime& rt = i % 2 ? shell : app;
    rt.spawn(waiter(i));
    // Wait until waiter i is parked in the queue before starting the next one.
    while (m.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  holder->unlock();
  // The permit is now passing along the queue; try_lock must not steal it on the way.
  bool stolen = false;
  for (int i = 0; i < 200 && done.load() < kWaiters; ++i) {
    if (auto g = m.try_lock()) {
      if (done.load() < kWaiters) stolen = true;
    }
    std::this_thread::sleep_for(50us);
  }
  all.get_future().wait();
  EXPECT_FALSE(stolen);
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  std::lock_guard l(order_mutex);
  EXPECT_EQ(order, expected);
}

// A plain thread (like the main thread blocking on the exit publish) takes the lock through
// block_on behind a task that holds it.
TEST(Mutex, BlockOnWaitsBehindAHolder) {
  Runtime shell(2);
  Mutex m;
  std::atomic<bool> holder_done{false};
  std::promise<void> holding;
  auto holder = [&]() -> Task<void> {
    auto g = co_await m.lock();
    holding.set_value();
    co_await brantover::async::sleep_for(30ms);
    holder_done = true;
  };
  shell.spawn(holder());
  holding.get_future().wait();
  auto second = [&]() -> Task<bool> {
    auto g = co_await m.lock();
    co_return holder_done.load();
  };
  bool saw_done = shell.block_on(second());
  EXPECT_TRUE(saw_done);
}
