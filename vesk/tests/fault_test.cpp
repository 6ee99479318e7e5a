// Injected I/O faults through the file seam, at store level: a failed log write, a failed log
// sync, a blob write torn halfway and a failed sync of the blobs directory. Each must come back
// from every later call, wake every thread waiting for durability, and leave a store that opens
// again with everything that was durable before the fault.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "log_fixture.hpp"
#include "pagecache/cache.hpp"
#include "pagecache/io_seam.hpp"
#include "tree_fixture.hpp"
#include "vesk/db.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

enum class Target { LogWrite, LogSync, BlobWriteTorn, BlobDirSync };

// Fails the first call that matches the target, once armed; later calls pass (the store must
// remember the failure by itself).
class OneFault : public IoFaultHook {
 public:
  OneFault(Target target, const File* db) : target_(target), db_(db) {}
  std::optional<IoFault> check(IoOp op, const File* file, const fs::path& path, std::uint64_t,
                               std::size_t len) override {
    if (!armed.load() || fired.load()) return std::nullopt;
    std::optional<std::size_t> keep;
    switch (target_) {
      case Target::LogWrite:
        if (op == IoOp::Write && file == db_) keep = len / 2;
        break;
      case Target::LogSync:
        if (op == IoOp::Sync && file == db_) keep = 0;
        break;
      case Target::BlobWriteTorn:
        if (op == IoOp::Write && file != db_ && len > 1000) keep = len / 2;
        break;
      case Target::BlobDirSync:
        if (op == IoOp::SyncDir && path.filename() == "blobs") keep = 0;
        break;
    }
    if (!keep || fired.exchange(true)) return std::nullopt;
    return IoFault{injected_io_error("injected device failure"), *keep};
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> fired{false};

 private:
  Target target_;
  const File* db_;
};

struct HookScope {
  explicit HookScope(std::shared_ptr<IoFaultHook> h) { set_io_fault_hook(std::move(h)); }
  ~HookScope() { set_io_fault_hook(nullptr); }
};

std::vector<std::uint8_t> value_for(const std::string& key, std::size_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(key[i % key.size()] + i);
  return v;
}

}  // namespace

TEST(InjectedFaults, AFaultReachesEveryLaterCallAndEveryWaiterAndLosesNothingDurable) {
  struct Case {
    const char* what;
    Target target;
  };
  for (const Case& c : {Case{"log write", Target::LogWrite}, Case{"log sync", Target::LogSync},
                        Case{"blob write torn halfway", Target::BlobWriteTorn},
                        Case{"blobs directory sync", Target::BlobDirSync}}) {
    SCOPED_TRACE(c.what);
    const fs::path dir = make_scratch_dir();
    const bool blobs = c.target == Target::BlobWriteTorn || c.target == Target::BlobDirSync;
    constexpr int kThreads = 4;
    // Keys whose flush came back successfully: durable, so they must be there after the reopen.
    std::mutex mu;
    std::map<std::string, std::size_t> durable;
    {
      auto db = open_when_free(scratch_config(dir, false));
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      auto fault = std::make_shared<OneFault>(c.target, db->context()->pagecache->config().file.get());
      HookScope scope(fault);
      std::vector<std::thread> writers;
      std::atomic<int> failed{0};
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          std::vector<std::pair<std::string, std::size_t>> mine;
          for (int i = 0; i < 400; ++i) {
            if (i == 5 && t == 0) fault->armed = true;
            const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
            // Every third value of a blob case crosses the blob threshold.
            const std::size_t size = blobs && i % 3 == 0 ? 200 * 1024 : 64;
            auto put = tree_insert(db->default_tree(), key, value_for(key, size));
            if (put.ok()) mine.emplace_back(key, size);
            auto flushed = put.ok() ? db_flush(*db) : Result<std::size_t>(clone_error(put.error()));
            if (!flushed.ok()) {
              ++failed;
              // Once failed, always failed.
              EXPECT_FALSE(tree_insert(db->default_tree(), "after-" + key, value_for(key, 8)).ok());
              EXPECT_FALSE(db_flush(*db).ok());
              return;
            }
            std::lock_guard lk(mu);
            durable.insert(mine.begin(), mine.end());
            mine.clear();
          }
        });
      }
      for (auto& w : writers) w.join();  // every one of them woke up
      EXPECT_TRUE(fault->fired.load());
      EXPECT_EQ(failed.load(), kThreads);
    }
    brantover::epoch::collect();

    {
      auto db = open_when_free(scratch_config(dir, false));
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      ASSERT_FALSE(durable.empty());
      for (const auto& [key, size] : durable) {
        auto got = tree_get(db->default_tree(), key);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        ASSERT_TRUE(got->has_value()) << key;
        auto bytes = ivec_as_bytes(**got);
        ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), value_for(key, size)) << key;
      }
    }
    brantover::epoch::collect();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
