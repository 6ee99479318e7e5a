// The periodic flusher against a scripted target: what a cycle calls, how it stops, and what
// its failures end.
#include "flusher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vesk;

namespace {

class ScriptedTarget : public FlushTarget {
 public:
  // Results handed out by successive rolls; once used up, rolls report 0.
  std::deque<Result<std::uint64_t>> rolls;
  std::deque<Result<bool>> cleans;
  bool sync_fails = false;
  bool roll_throws = false;
  std::vector<std::string> parked;

  std::atomic<int> roll_calls{0};
  std::atomic<int> clean_calls{0};
  std::atomic<int> sync_calls{0};

  Result<std::uint64_t> roll_iobuf() override {
    ++roll_calls;
    if (roll_throws) throw std::runtime_error("roll threw");
    std::lock_guard lk(mu);
    if (rolls.empty()) return std::uint64_t{0};
    auto r = std::move(rolls.front());
    rolls.pop_front();
    return r;
  }
  Result<bool> clean_step() override {
    ++clean_calls;
    std::lock_guard lk(mu);
    if (cleans.empty()) return false;
    auto r = std::move(cleans.front());
    cleans.pop_front();
    return r;
  }
  Result<void> sync_file() override {
    ++sync_calls;
    if (sync_fails) return Error::io(io_error_other(IoErrorKind::Other, "device gone"));
    return {};
  }
  void park_error(Error error) override {
    std::lock_guard lk(mu);
    parked.push_back(error.to_string());
  }
  std::vector<std::string> parked_errors() {
    std::lock_guard lk(mu);
    return parked;
  }
  std::mutex mu;
};

template <class Pred>
bool eventually(Pred p) {
  // Generous: the machine may be loaded; a passing condition returns at once.
  for (int i = 0; i < 20000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

Error failure(const char* text) { return Error::io(io_error_other(IoErrorKind::Other, text)); }

}  // namespace

TEST(Flusher, IdleCyclesRollCleanOnceAndSync) {
  auto target = std::make_shared<ScriptedTarget>();
  {
    Flusher f("log flusher", target, 5);
    ASSERT_TRUE(eventually([&] { return target->sync_calls.load() >= 3; }));
    EXPECT_EQ(f.state(), FlusherState::Running);
  }
  // Every cycle: one roll, exactly one clean step (nothing to clean), one sync.
  EXPECT_EQ(target->clean_calls.load(), target->sync_calls.load());
  EXPECT_GE(target->roll_calls.load(), target->sync_calls.load());
  // The thread is gone and holds no reference to the target any more.
  EXPECT_EQ(target.use_count(), 1);
}

// A roll that fails means the log takes no more writes: the error becomes the store's, the thread
// ends, and stopping it afterwards returns at once. The same holds when the roll throws.
TEST(Flusher, ARollFailureIsParkedAndEndsTheThreadAndStopStillReturns) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    auto target = std::make_shared<ScriptedTarget>();
    target->rolls.push_back(failure("roll broke"));
    target->roll_throws = throws;
    auto f = flusher_start("log flusher", target, 1);
    ASSERT_TRUE(eventually([&] { return target.use_count() == 1; })) << "the thread ended";
    EXPECT_EQ(target->roll_calls.load(), 1);
    EXPECT_EQ(target->sync_calls.load(), 0);
    if (!throws) {
      EXPECT_EQ(f->state(), FlusherState::Stopped);
      ASSERT_EQ(target->parked_errors().size(), 1u);
      EXPECT_NE(target->parked_errors()[0].find("roll broke"), std::string::npos);
    }
    f.reset();  // must not hang
  }
}

// Cleaning only reclaims space: a failed step is logged and the periodic writes go on.
TEST(Flusher, ACleaningFailureIsLoggedAndTheLoopGoesOn) {
  auto target = std::make_shared<ScriptedTarget>();
  target->cleans.push_back(failure("clean broke"));
  target->cleans.push_back(failure("clean broke again"));
  {
    Flusher f("log flusher", target, 1);
    ASSERT_TRUE(eventually([&] { return target->sync_calls.load() >= 4; }));
    EXPECT_EQ(f.state(), FlusherState::Running);
    EXPECT_GE(target->clean_calls.load(), 4);
    EXPECT_TRUE(target->parked_errors().empty());
  }
  EXPECT_EQ(target.use_count(), 1);
}

TEST(Flusher, AFailedSyncIsOnlyLogged) {
  auto target = std::make_shared<ScriptedTarget>();
  target->sync_fails = true;
  Flusher f("log flusher", target, 1);
  ASSERT_TRUE(eventually([&] { return target->sync_calls.load() >= 3; }));
  EXPECT_EQ(f.state(), FlusherState::Running);
}

TEST(Flusher, StoppingRollsUntilARollFindsNothing) {
  auto target = std::make_shared<ScriptedTarget>();
  target->rolls.push_back(std::uint64_t{100});
  target->rolls.push_back(std::uint64_t{50});
  // A long interval: after the first cycle the thread waits until the stop request.
  std::unique_ptr<Flusher> f = flusher_start("log flusher", target, 60000);
  ASSERT_TRUE(eventually([&] { return target->sync_calls.load() == 1; }));
  f.reset();
  // The first cycle rolled data, so the stop rolls back to back (50, then 0) before it ends,
  // without cleaning or syncing in between.
  EXPECT_EQ(target->roll_calls.load(), 3);
  EXPECT_EQ(target->clean_calls.load(), 1);
  EXPECT_EQ(target->sync_calls.load(), 1);
}

TEST(Flusher, AStopAfterAnEmptyRollRollsNoMore) {
  auto target = std::make_shared<ScriptedTarget>();
  std::unique_ptr<Flusher> f = flusher_start("log flusher", target, 60000);
  ASSERT_TRUE(eventually([&] { return target->sync_calls.load() == 1; }));
  f.reset();
  // The first cycle's roll reported 0 and the stop came during the wait: the loop test ends it
  // without another roll.
  EXPECT_EQ(target->roll_calls.load(), 1);
}
