/*
 * Checks the order, reuse and delayed return of freed page ids, and a stack of postponed
 * operations that several threads push to and take from. Both lean on the epoch scheme: what a
 * pinned thread may still see is released only after its pin has ended, so the tests pin threads
 * and call collect by hand to step through that.
 */
#include "pagecache/mod.hpp"
#include "pagecache/segment.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace vesk;

TEST(FreePageIds, LargestIdComesOutFirst) {
  FreePageIds list;
  for (PageId p : {5, 9, 7}) list.push_checked(p);
  EXPECT_EQ(list.take(), std::optional<PageId>(9));
  EXPECT_EQ(list.take(), std::optional<PageId>(7));
  EXPECT_EQ(list.take(), std::optional<PageId>(5));
  EXPECT_EQ(list.take(), std::nullopt);

  // 7919 shares no factor with 200, so the products modulo 200 give each id from 0 to 199 once, in
  // scattered order (0, 119, 38, ...). A repeated id would break the exact countdown below.
  for (PageId p = 0; p < 200; ++p) list.push_unchecked((p * 7919) % 200);
  for (PageId want = 200; want-- > 0;) EXPECT_EQ(list.take(), std::optional<PageId>(want));
}

TEST(FreePageIds, AnIdTakenAgainMayBeFreedAgain) {
  FreePageIds list;
  list.push_checked(4);
  EXPECT_EQ(list.take(), std::optional<PageId>(4));
  list.push_checked(4);
  EXPECT_EQ(list.size(), 1u);
}

TEST(FreePageIds, DoubleFreeStops) {
  // Other tests in this binary start threads; this style runs the death test in a freshly executed
  // process instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FreePageIds list;
  list.push_checked(12);
  EXPECT_DEATH(list.push_checked(12), "pid 12 was double-freed");
}

TEST(FreePageIds, ScheduledPushWaitsForPinnedReaders) {
  auto list = std::make_shared<FreePageIds>();
  std::mutex mu;
  std::condition_variable cv;
  bool pinned = false, release = false;
  std::thread reader([&] {
    // Declared before the lock, so the pin lasts until the thread ends; joining the reader
    // therefore guarantees that it is gone.
    auto guard = pin();
    std::unique_lock lk(mu);
    pinned = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pinned; });
  }
  {
    // This thread's own pin ends with the block, which leaves the reader's as the one holding back
    // the push.
    auto guard = pin();
    schedule_free_pid(guard, list, 33);
  }
  for (int i = 0; i < 50; ++i) brantover::epoch::collect();
  EXPECT_EQ(list->take(), std::nullopt) << "a pinned reader may still see page 33";

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  reader.join();
  // One collect need not advance the epoch far enough, so it is repeated until the id arrives,
  // with a limit that turns a lost push into a failure rather than a hang.
  for (int i = 0; i < 1000 && list->size() == 0; ++i) brantover::epoch::collect();
  EXPECT_EQ(list->take(), std::optional<PageId>(33));

  schedule_free_pid(brantover::epoch::unprotected(), list, 34);
  EXPECT_EQ(list->take(), std::optional<PageId>(34)) << "without a pin the push runs at once";
}

TEST(DeferredSaOps, TakeAllReturnsTheMostRecentFirst) {
  DeferredSaOps ops;
  for (PageId pid : {1, 2, 3}) {
    auto op = std::make_unique<DeferredSaOp>();
    op->pid = pid;
    ops.push(std::move(op));
  }
  DeferredSaOp* chain = ops.take_all();
  std::vector<PageId> order;
  for (auto* n = chain; n; n = n->next) order.push_back(n->pid);
  EXPECT_EQ(order, (std::vector<PageId>{3, 2, 1}));
  EXPECT_EQ(ops.take_all(), nullptr);
  {
    auto guard = pin();
    DeferredSaOps::retire(guard, chain);
  }
  brantover::epoch::collect();
  drop_sa_op_chain(reinterpret_cast<DeferredSaOp*>(std::uintptr_t{7}));  // tag bits only
}

TEST(DeferredSaOps, ConcurrentPushersAndTakers) {
  // Leftovers are released with the stack; AddressSanitizer reports any node lost or freed twice.
  DeferredSaOps ops;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done.load()) {
      // The pin spans both the walk and the retire, as the chain's nodes are handed to the epoch
      // and not freed on the spot.
      auto guard = pin();
      DeferredSaOp* chain = ops.take_all();
      for (auto* n = chain; n; n = n->next) taken.fetch_add(1);
      DeferredSaOps::retire(guard, chain);
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        auto op = std::make_unique<DeferredSaOp>();
        op->kind = DeferredSaOp::Kind::MarkReplace;
        op->old_infos.resize(2);
        ops.push(std::move(op));
      }
    });
  }
  for (auto& p : pushers) p.join();
  // Set only after the pushers are joined. The taker may still leave without seeing the last
  // pushes, so the remainder is taken and counted here: 3 threads times 5000 pushes must give
  // 15000.
  done.store(true);
  taker.join();
  DeferredSaOp* rest = ops.take_all();
  for (auto* n = rest; n; n = n->next) taken.fetch_add(1);
  // No other thread is left that could hold a node, so the chain is dropped directly, without a
  // pin.
  drop_sa_op_chain(rest);
  EXPECT_EQ(taken.load(), 15000);
  brantover::epoch::collect();
}
