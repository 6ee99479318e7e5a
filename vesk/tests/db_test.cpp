// The store through its interface: open, get and insert, reopening, the lock against a second
// opener, and what releasing handles does.
#include "vesk/db.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "meta_tree.hpp"
#include "pagecache/io_seam.hpp"
#include "lock_probe_run.hpp"
#include "threadpool.hpp"
#include "tree_fixture.hpp"


using namespace vesk;
using namespace vesk::testing;

namespace {

std::vector<std::uint8_t> bytes_of_size(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

std::vector<std::uint8_t> as_vec(const IVec& v) { return {v.bytes().begin(), v.bytes().end()}; }

std::vector<std::string> tenant_names(const Db& db) {
  std::shared_lock lk(db.tenants()->mu);
  std::vector<std::string> out;
  for (auto& [name, tree] : db.tenants()->tenants) out.push_back(str(name));
  return out;
}

bool thread_named(const std::string& name) {
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return true;
  }
  return false;
}

const std::string kLockText = "IO error: could not acquire lock on ";

}  // namespace

TEST_F(TreeStore, FreshStoreServesGetAndInsert) {
  Db& db = open(true);
  EXPECT_EQ(tenant_names(db), std::vector<std::string>{"__vesk__default"});
  for (const char* key : {"full_state", "node_id", ""}) {
    auto none = tree_get(db.default_tree(), key);
    ASSERT_TRUE(none.ok()) << none.error().to_string();
    EXPECT_FALSE(none->has_value()) << key;
  }

  const auto id = bytes_of_size(32, 7);
  auto first = tree_insert_bytes(db.default_tree(), "node_id", id);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  auto got = tree_get(db.default_tree(), "node_id");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(as_vec(**got), id);

  const auto other = bytes_of_size(40, 9);
  auto second = tree_insert(db.default_tree(), "node_id", other);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(as_vec(**second), id);

  // The value already stored: nothing reaches the log.
  const auto& iobufs = db.context()->pagecache->log().iobufs();
  const Lsn before = iobufs->highest_reserved_lsn.load();
  auto third = tree_insert(db.default_tree(), "node_id", other);
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ(as_vec(**third), other);
  EXPECT_EQ(iobufs->highest_reserved_lsn.load(), before);

  // The empty key is a key like any other.
  ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "", key_bytes("empty")).ok());
  auto empty = tree_get(db.default_tree(), "");
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ(str(**empty), "empty");
  EXPECT_EQ(ivec_to_string(*empty), std::optional<std::string>("empty"));
}

TEST_F(TreeStore, ValuesSurviveAReopen) {
  // With the flusher and without it: either way the release makes everything durable.
  for (bool flusher : {true, false}) {
    SCOPED_TRACE(flusher ? "flusher" : "no flusher");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    Db& db = open(flusher);
    const auto id = bytes_of_size(32, 1);
    const auto state = bytes_of_size(200 * 1024, 3);  // large enough for a blob file
    ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "node_id", id).ok());
    ASSERT_TRUE(tree_insert(db.default_tree(), "full_state", bytes_of_size(1000, 5)).ok());
    ASSERT_TRUE(tree_insert(db.default_tree(), "full_state", state).ok());
    for (int i = 0; i < 300; ++i) {
      std::string k = "k" + std::to_string(i);
      ASSERT_TRUE(tree_insert_bytes(db.default_tree(), k, key_bytes(k)).ok());
    }
    const PageId root = db.default_tree().state()->root.load();

    Db& again = open(flusher);  // releases the first handle, then opens anew
    EXPECT_EQ(tenant_names(again), std::vector<std::string>{"__vesk__default"});
    EXPECT_EQ(again.default_tree().state()->root.load(), root);
    auto got_id = tree_get(again.default_tree(), "node_id");
    ASSERT_TRUE(got_id.ok() && got_id->has_value());
    EXPECT_EQ(as_vec(**got_id), id);
    auto got_state = tree_get(again.default_tree(), "full_state");
    ASSERT_TRUE(got_state.ok() && got_state->has_value());
    EXPECT_EQ(as_vec(**got_state), state);
    for (int i = 0; i < 300; ++i) {
      std::string k = "k" + std::to_string(i);
      auto v = tree_get(again.default_tree(), k);
      ASSERT_TRUE(v.ok() && v->has_value()) << k;
      EXPECT_EQ(str(**v), k);
    }
  }
}

// Set in the writer process of the next test: the directory it writes to.
constexpr char kFlushWriterDir[] = "VESK_TEST_FLUSH_WRITER_DIR";

TEST_F(TreeStore, FlushMakesWritesDurableForAProcessThatEndsWithoutReleasing) {
  // The program ends with _exit, its handles never released: what it flushed must be there.
  const auto state = bytes_of_size(64 * 1024, 11);
  if (const char* writer_dir = std::getenv(kFlushWriterDir)) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);  // this process's own scratch directory, which it never uses
    auto db = config_open(scratch_config(writer_dir, false));
    if (!db.ok()) ::_exit(2);
    if (!tree_insert_bytes(db->default_tree(), "node_id", key_bytes("node-1")).ok()) ::_exit(3);
    if (!tree_insert(db->default_tree(), "full_state", state).ok()) ::_exit(4);
    auto flushed = db_flush(*db);
    ::_exit(flushed.ok() && *flushed > 0 ? 0 : 5);
  }
  // The writer is this test in a fresh process: a plain fork of this one would inherit the
  // I/O pool that earlier tests started without its worker threads, and its flush would wait
  // for a write no thread runs.
  std::string self = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                       "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kFlushWriterDir) + "=" + dir_.string());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  Db& db = open(false);
  auto id = tree_get(db.default_tree(), "node_id");
  ASSERT_TRUE(id.ok() && id->has_value());
  EXPECT_EQ(str(**id), "node-1");
  auto got = tree_get(db.default_tree(), "full_state");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(as_vec(**got), state);
  auto again = db_flush(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);  // nothing written since the open
}

TEST_F(TreeStore, SecondOpenerGetsTheLockError) {
  open(true);
  auto second = open_db(dir_);
  ASSERT_FALSE(second.ok());
  ASSERT_TRUE(second.error().is<Error::Io>());
  EXPECT_TRUE(second.error().to_string().starts_with(kLockText + (dir_ / "db").string() + ": "))
      << second.error().to_string();

  // Another process is refused as well.
  auto probe = run_lock_probe(dir_);
  EXPECT_EQ(probe.exit_code, 1);
  EXPECT_TRUE(probe.output.starts_with(kLockText)) << probe.output;
}

TEST_F(TreeStore, FlusherRunsOnlyWhenAnIntervalIsSet) {
  Db& without = open(false);
  {
    std::lock_guard lk(without.context()->flusher->mu);
    EXPECT_FALSE(without.context()->flusher->flusher);
  }
  EXPECT_FALSE(thread_named("log flusher"));
  Db& with = open(true);
  {
    std::lock_guard lk(with.context()->flusher->mu);
    EXPECT_TRUE(with.context()->flusher->flusher);
  }
  // The thread names itself once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!thread_named("log flusher") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(thread_named("log flusher"));
  db_.reset();
  EXPECT_FALSE(thread_named("log flusher"));  // stopped and joined by the release
}

TEST_F(TreeStore, StoreStaysOpenWhileAnyHandleLives) {
  open(true);
  Db copy = *db_;
  Tree held = db_->default_tree();
  db_.reset();
  // One Db copy and one tree handle still hold it.
  ASSERT_TRUE(tree_insert_bytes(copy.default_tree(), "a", key_bytes("1")).ok());
  { Db dropped = std::move(copy); }
  EXPECT_FALSE(open_db(dir_).ok());
  ASSERT_TRUE(tree_insert_bytes(held, "b", key_bytes("2")).ok());
  auto a = tree_get(held, "a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(str(**a), "1");
  { Tree last = std::move(held); }

  Db& again = open(false);
  for (auto [k, v] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
    auto got = tree_get(again.default_tree(), k);
    ASSERT_TRUE(got.ok() && got->has_value()) << k;
    EXPECT_EQ(str(**got), v);
  }
}

TEST_F(TreeStore, ConcurrentWritersOfOneKeyEachSeeAPreviousValue) {
  Db& db = open(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::atomic<int> absent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = tree_insert(db.default_tree(), "full_state", bytes_of_size(64, static_cast<std::uint8_t>(t * kEach + i)));
        ASSERT_TRUE(r.ok());
        if (!r->has_value()) absent.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Exactly one insert found the key absent; every other one replaced a value.
  EXPECT_EQ(absent.load(), 1);
}

TEST_F(TreeStore, ReleaseAfterABackgroundFailureLogsItOnce) {
  Db& db = open(false);
  ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "a", key_bytes("1")).ok());  // pending
  auto tree_logger = log_target("vesk::tree");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  tree_logger->sinks().push_back(sink);
  set_global_error(db.context()->config.inner.inner(),
                   Error::io(IoError::custom(IoErrorKind::Other, "disk gone")));
  db_.reset();
  tree_logger->sinks().pop_back();

  // The default tree has one record, shared by the Db's handle and the registry: one flush.
  std::vector<std::string> lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  for (auto& line : lines) {
    EXPECT_TRUE(line.starts_with("error failed to flush data to disk: Io(")) << line;
    EXPECT_NE(line.find("disk gone"), std::string::npos) << line;
  }
}

TEST_F(TreeStore, MissingDirectoryIsCreatedAndATemporaryStoreIsRemovedAtRelease) {
  const fs::path nested = dir_ / "data" / "0.1.0" / "db";
  {
    auto db = open_db(nested);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_TRUE(fs::exists(nested / "db"));
    EXPECT_TRUE(fs::exists(nested / "conf"));
  }

  Config temp = config_new();
  temp.edit().temporary = true;
  temp.edit().flush_every_ms = std::nullopt;
  const fs::path where = get_path(temp.inner());
  {
    auto db = config_open(temp);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE(tree_insert_bytes(db->default_tree(), "k", key_bytes("v")).ok());
    EXPECT_TRUE(fs::exists(where / "db"));
  }
  temp = config_new();  // our own handle on the record goes too
  // The last holder may be an IO-pool write finishing just after the release.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(where) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(fs::exists(where));
}

// Values around the inline limit (22/23 bytes) and the blob threshold of the default segment
// (131,020 is stored in the log, 131,100 in a blob file), the empty value, a 4 MiB value and the
// empty key: each comes back after a reopen, and again after it was overwritten.
TEST_F(TreeStore, ValuesOfEverySizeAndTheEmptyKeySurviveReopens) {
  const std::vector<std::size_t> sizes = {0, 22, 23, 300, 131020, 131100, 4 * 1024 * 1024};
  auto key_of = [](std::size_t n) { return "v" + std::to_string(n); };
  auto write_all = [&](const Db& db, std::uint8_t seed) {
    for (std::size_t n : sizes)
      if (!tree_insert(db.default_tree(), key_of(n), bytes_of_size(n, seed)).ok()) return false;
    return tree_insert(db.default_tree(), "", bytes_of_size(5, seed)).ok();
  };
  auto expect_all = [&](const Db& db, std::uint8_t seed) {
    for (std::size_t n : sizes) {
      auto got = tree_get(db.default_tree(), key_of(n));
      ASSERT_TRUE(got.ok() && got->has_value()) << n;
      EXPECT_EQ(as_vec(**got), bytes_of_size(n, seed)) << n;
    }
    auto empty_key = tree_get(db.default_tree(), "");
    ASSERT_TRUE(empty_key.ok() && empty_key->has_value());
    EXPECT_EQ(as_vec(**empty_key), bytes_of_size(5, seed));
  };

  ASSERT_TRUE(write_all(open(true), 1));
  expect_all(open(true), 1);  // released (final flush), then opened again
  ASSERT_TRUE(fs::exists(dir_ / "blobs" ) && !fs::is_empty(dir_ / "blobs"));
  // Written again over the old values, without a flusher: the release alone makes them durable.
  ASSERT_TRUE(write_all(open(false), 2));
  expect_all(open(false), 2);
}

// A second opener in this process, one in another process, and an opener whose settings differ
// from the store's "conf" are each refused with their own text, and the open store goes on
// unharmed.
TEST_F(TreeStore, RefusedOpenersLeaveTheOpenStoreIntact) {
  Db& db = open(true);
  ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "node_id", key_bytes("n-1")).ok());

  Config other_segments = scratch_config(dir_, false);
  other_segments.edit().segment_size = 4096;
  struct Case {
    const char* name;
    std::function<std::string()> open;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"in this process", [&] { auto r = open_db(dir_); return r ? std::string() : r.error().to_string(); },
       kLockText + (dir_ / "db").string() + ": "},
      {"in another process", [&] { return run_lock_probe(dir_).output; }, kLockText},
      {"other settings",
       [&] { auto r = config_open(other_segments); return r ? std::string() : r.error().to_string(); },
       "Unsupported: cannot change the io buffer size across restarts. please change it back to 524288"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.open();
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    auto id = tree_get(db.default_tree(), "node_id");
    ASSERT_TRUE(id.ok() && id->has_value());
    ASSERT_TRUE(tree_insert_bytes(db.default_tree(), std::string("after ") + c.name, key_bytes("x")).ok());
  }
  Db& again = open(false);
  for (const Case& c : cases) {
    auto v = tree_get(again.default_tree(), std::string("after ") + c.name);
    EXPECT_TRUE(v.ok() && v->has_value()) << c.name;
  }
  EXPECT_EQ(str(**tree_get(again.default_tree(), "node_id")), "n-1");
}

// The default tree has one record, whichever way it is reached: a root that grows is seen by the
// Db's handle and by the registry alike, so reads through either walk the same tree.
TEST_F(TreeStore, DefaultTreeHandleAndRegistryShareOneRecord) {
  Db& db = open(false);
  const auto& entry = [&]() -> const Tree& {
    std::shared_lock lk(db.tenants()->mu);
    return db.tenants()->tenants.at(iv(kDefaultTreeName));
  }();
  EXPECT_EQ(entry.state().get(), db.default_tree().state().get());

  for (int i = 0; i < 6000; ++i) {
    std::string k = "key" + std::to_string(i);
    ASSERT_TRUE(tree_insert_bytes(db.default_tree(), k, key_bytes(k)).ok());
  }
  TreePageCache& pc = *db.context()->pagecache;
  EpochGuard g = pin();
  auto meta_root = pc.meta_pid_for_name(sp(kDefaultTreeName), g);
  ASSERT_TRUE(meta_root.ok());
  EXPECT_EQ(entry.state()->root.load(), *meta_root);
  EXPECT_NE(*meta_root, 3u);  // the root has grown since the tree was created

  // A walk finishes splits the inserts left behind; after one round of reads through the Db's
  // handle, the same reads through the registry's find nothing left to do.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tree_get(db.default_tree(), "key" + std::to_string(i * 6)).ok());
  const std::uint64_t pages = pc.max_pid();
  ASSERT_TRUE(db_flush(db).ok());
  for (int i = 0; i < 1000; ++i) {
    auto v = tree_get(entry, "key" + std::to_string(i * 6));
    ASSERT_TRUE(v.ok() && v->has_value());
  }
  EXPECT_EQ(pc.max_pid(), pages);
  auto after = db_flush(db);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 0u);
}

namespace {
class FailSyncs : public IoFaultHook {
 public:
  std::optional<IoFault> check(IoOp op, const File*, const std::filesystem::path&, std::uint64_t,
                               std::size_t) override {
    if (op != IoOp::Sync) return std::nullopt;
    ++count;
    return IoFault{injected_io_error("sync refused"), 0};
  }
  std::atomic<int> count{0};
};
}  // namespace

// The release cannot hand a failure to anyone: a sync of "db" that fails there is logged and the
// release goes on to close the file, so the store can be opened again.
TEST_F(TreeStore, FailedSyncAtReleaseIsLoggedAndTheReleaseGoesOn) {
  Db& db = open(false);
  ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "node_id", key_bytes("n-1")).ok());
  ASSERT_TRUE(db_flush(db).ok());  // nothing left for the release to write

  auto logger = log_target("vesk::pagecache::logger");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  auto hook = std::make_shared<FailSyncs>();
  set_io_fault_hook(hook);
  db_.reset();
  set_io_fault_hook(nullptr);
  logger->sinks().pop_back();

  EXPECT_GE(hook->count.load(), 1);
  bool logged = false;
  for (auto& line : sink->last_formatted())
    logged = logged || (line.starts_with("error failed to sync the log file while releasing it") &&
                        line.find("sync refused") != std::string::npos);
  EXPECT_TRUE(logged);
  EXPECT_EQ(str(**tree_get(open(false).default_tree(), "node_id")), "n-1");
}

namespace {
// Slows the IO pool's own length changes and syncs of "db" (those of a write job that has already
// reported its buffer durable, and of the truncations after it), so that a job is still under way
// when the store's last handle goes.
class SlowPoolFileOps : public IoFaultHook {
 public:
  std::optional<IoFault> check(IoOp op, const File*, const std::filesystem::path&, std::uint64_t,
                               std::size_t) override {
    if (op != IoOp::SetLen && op != IoOp::Sync) return std::nullopt;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name).starts_with("vesk-io-")) {
      ++count;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  std::atomic<int> count{0};
};
}  // namespace

// Releasing the last handle is the close: when the release returns, no background write,
// truncation or deferred release may still hold "db" (and its lock), so the same directory opens
// again at once. Each round overwrites a large value and small keys, leaving log writes and
// segment truncations on the IO pool right before the release.
TEST_F(TreeStore, ReopenRightAfterTheLastReleaseFindsTheLockGone) {
  const Config config = scratch_config(dir_, true);
  const auto big = bytes_of_size(100 * 1024, 7);
  auto hook = std::make_shared<SlowPoolFileOps>();
  set_io_fault_hook(hook);
  std::optional<Db> db;
  constexpr int kRounds = 200;
  constexpr int kWrites = 24;
  for (int round = 0; round < kRounds; ++round) {
    auto opened = config_open(config);
    if (!opened.ok()) set_io_fault_hook(nullptr);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().to_string();
    db.emplace(std::move(*opened));
    for (int i = 0; i < kWrites; ++i) {
      auto value = big;
      value[0] = static_cast<std::uint8_t>(round + i);
      ASSERT_TRUE(tree_insert(db->default_tree(), "footprint", std::move(value)).ok());
      ASSERT_TRUE(tree_insert_bytes(db->default_tree(), "k" + std::to_string(i % 3),
                                    key_bytes(std::to_string(round * kWrites + i)))
                      .ok());
      if (i % 8 == 7) {
        ASSERT_TRUE(db_flush(*db).ok());
      }
    }
    db.reset();
  }
  set_io_fault_hook(nullptr);
  EXPECT_GT(hook->count.load(), 0);
  auto last = config_open(config);
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  auto got = tree_get(last->default_tree(), "k2");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(str(**got), std::to_string(kRounds * kWrites - 1));
}

namespace {
// Writes enough to leave log writes and truncations in flight, with a flush between batches.
void overwrite_in_batches(const Db& db, int round, int writes) {
  auto value = bytes_of_size(100 * 1024, 7);
  for (int i = 0; i < writes; ++i) {
    value[0] = static_cast<std::uint8_t>(round + i);
    ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "footprint", value).ok());
    ASSERT_TRUE(tree_insert_bytes(db.default_tree(), "n", key_bytes(std::to_string(i))).ok());
    if (i % 8 == 7) {
      ASSERT_TRUE(db_flush(db).ok());
    }
  }
}
}  // namespace

// A thread that drops the last handle while it is pinned (as code reached from inside a store
// operation would be) still gets the close before the release returns, and the release ends.
TEST_F(TreeStore, LastReleaseInsideAnEpochPinStillClosesTheStore) {
  const Config config = scratch_config(dir_, true);
  auto hook = std::make_shared<SlowPoolFileOps>();
  set_io_fault_hook(hook);
  for (int round = 0; round < 60; ++round) {
    auto opened = config_open(config);
    if (!opened.ok()) set_io_fault_hook(nullptr);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().to_string();
    std::optional<Db> db(std::move(*opened));
    overwrite_in_batches(*db, round, 16);
    auto guard = brantover::epoch::pin();
    db.reset();
  }
  set_io_fault_hook(nullptr);
}

// An IO-pool worker that happens to drop the last handle must not wait for jobs that may be queued
// behind it; the store closes all the same once they end.
TEST_F(TreeStore, LastReleaseOnAnIoPoolWorkerEnds) {
  const Config config = scratch_config(dir_, true);
  for (int round = 0; round < 20; ++round) {
    auto opened = open_when_free(config);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().to_string();
    auto db = std::make_shared<std::optional<Db>>(std::move(*opened));
    overwrite_in_batches(**db, round, 16);
    auto released = threadpool_spawn([db]() mutable {
      const bool on_worker = threadpool_on_worker();
      db->reset();
      return on_worker;
    });
    db.reset();
    ASSERT_TRUE(released.ok());
    auto on_worker = pending_result_wait(std::move(*released));
    ASSERT_TRUE(on_worker.has_value());
    EXPECT_TRUE(*on_worker);
  }
  auto last = open_when_free(config);
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(str(**tree_get(last->default_tree(), "n")), "15");
}
