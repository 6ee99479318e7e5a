// Many writers across many segment rolls while every sync of "db" is slow: the I/O workers are
// all busy writing, segments are freed and cut off the file's end while others are handed out.
// Nothing may wait for the pool while holding what the pool's jobs need; the run must finish and
// every acknowledged write must be readable afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pagecache/io_seam.hpp"
#include "tree_fixture.hpp"
#include "vesk/db.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Every sync takes a while, as on a slow disk, so the write jobs pile up on the pool.
class SlowSyncs : public IoFaultHook {
 public:
  std::optional<IoFault> check(IoOp op, const File*, const fs::path&, std::uint64_t,
                               std::size_t) override {
    if (op == IoOp::Sync) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (op == IoOp::SetLen) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return std::nullopt;
  }
};

std::vector<std::uint8_t> value_of(int thread, int round, std::size_t size) {
  std::vector<std::uint8_t> v(size, static_cast<std::uint8_t>(thread));
  v[0] = static_cast<std::uint8_t>(round);
  v[1] = static_cast<std::uint8_t>(round >> 8);
  return v;
}

}  // namespace

TEST(Stress, ManyWritersAcrossSegmentRollsWithSlowSyncsFinish) {
  const fs::path dir = make_scratch_dir();
  constexpr int kThreads = 16;
  constexpr int kRounds = 30;
  constexpr int kKeysPerThread = 2;
  auto slow = std::make_shared<SlowSyncs>();
  set_io_fault_hook(slow);
  {
    Config c = scratch_config(dir, false);
    c.edit().segment_size = 4096;  // a roll every dozen writes or so
    auto db = open_when_free(c);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const std::string key = "t" + std::to_string(t) + "-" + std::to_string(r % kKeysPerThread);
          auto put = tree_insert(db->default_tree(), key, value_of(t, r, 300));
          ASSERT_TRUE(put.ok()) << put.error().to_string();
          {
            auto flushed = db_flush(*db);
            ASSERT_TRUE(flushed.ok()) << flushed.error().to_string();
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(db_flush(*db).ok());
  }
  set_io_fault_hook(nullptr);
  brantover::epoch::collect();
  {
    Config c = scratch_config(dir, false);
    c.edit().segment_size = 4096;
    auto db = open_when_free(c);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    for (int t = 0; t < kThreads; ++t) {
      for (int k = 0; k < kKeysPerThread; ++k) {
        const int last = kRounds - kKeysPerThread + k;
        auto got = tree_get(db->default_tree(), "t" + std::to_string(t) + "-" + std::to_string(k));
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        ASSERT_TRUE(got->has_value());
        auto bytes = ivec_as_bytes(**got);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), value_of(t, last, 300));
      }
    }
  }
  brantover::epoch::collect();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
