#include "brantover/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using brantover::async::Runtime;
using brantover::async::Signal;
using brantover::async::Task;

TEST(Signal, NotifyBeforeWaitIsKeptAndCoalesced) {
  Runtime rt(2);
  Signal s;
  s.notify();
  s.notify();
  rt.block_on(s.wait());  // returns at once: one notify was pending
  std::atomic<bool> woke{false};
  auto waiter = [&]() -> Task<void> {
    co_await s.wait();  // the two notifies above counted as one: this one must wait
    woke = true;
  };
  rt.spawn(waiter());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(woke.load());
  s.notify();
  for (int i = 0; i < 200 && !woke.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke.load());
}

// A producer thread fills a queue and notifies after each push, the way a transport's callback
// does; the consumer task drains it between waits and must see every item exactly once.
TEST(Signal, ConsumerTaskSeesEveryItemOfAProducerThread) {
  Runtime rt(3);
  Signal s;
  std::mutex m;
  std::deque<int> queue;
  constexpr int kItems = 5000;
  auto consumer = [&]() -> Task<long> {
    long sum = 0;
    int seen = 0;
    while (seen < kItems) {
      for (;;) {
        std::optional<int> item;
        {
          std::lock_guard l(m);
          if (!queue.empty()) {
            item = queue.front();
            queue.pop_front();
          }
        }
        if (!item) break;
        sum += *item;
        ++seen;
      }
      if (seen < kItems) co_await s.wait();
    }
    co_return sum;
  };
  auto result = std::async(std::launch::async, [&] { return rt.block_on(consumer()); });
  std::thread producer([&] {
    for (int i = 1; i <= kItems; ++i) {
      {
        std::lock_guard l(m);
        queue.push_back(i);
      }
      s.notify();
    }
  });
  producer.join();
  EXPECT_EQ(result.get(), long(kItems) * (kItems + 1) / 2);
}
