/*
 * Checks the order in which the store touches its directory, through a hook that sees each file
 * system call and can make one fail. A recorder turns path calls into text lines, a scope object
 * installs it around the code under test, and the tests then compare the positions of those lines.
 * The order matters because a created or renamed entry survives a power cut only once its
 * directory is synced.
 */
#include "pagecache/io_seam.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "log_fixture.hpp"
#include "pagecache/snapshot.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Records every path call, as "op name" lines with names relative to the store directory, and
// fails the n-th call of one op when asked.
class PathRecorder : public IoFaultHook {
 public:
  // With the default of 0 nothing fails: the counter is raised before it is compared, so it starts
  // at 1.
  explicit PathRecorder(fs::path root, IoOp fail_op = IoOp::Write, int fail_nth = 0)
      : root_(std::move(root)), fail_op_(fail_op), fail_nth_(fail_nth) {}

  std::optional<IoFault> check(IoOp op, const File* file, const fs::path& path, std::uint64_t,
                               std::size_t) override {
    std::lock_guard lk(mu_);
    // Calls on an open file are left out of the list, yet they still count towards the failure
    // below.
    if (file == nullptr) ops_.push_back(name(op) + " " + rel(path));
    // The counter moves only for the chosen op, and the equality picks a single call: with 2, the
    // second fails and the third passes again.
    if (op == fail_op_ && ++seen_ == fail_nth_) return IoFault{injected_io_error("injected"), 0};
    return std::nullopt;
  }
  std::optional<IoFault> check_rename(const fs::path& from, const fs::path& to) override {
    {
      std::lock_guard lk(mu_);
      ops_.push_back("Rename " + rel(from) + " -> " + rel(to));
    }
    return std::nullopt;
  }
  void opened(const File& file, const fs::path& path) override {
    std::lock_guard lk(mu_);
    // The address is kept only to be compared, so it means something just while that file is still
    // open.
    opened_.emplace_back(&file, rel(path));
  }

  std::vector<std::string> ops() {
    std::lock_guard lk(mu_);
    return ops_;
  }
  std::vector<std::pair<const File*, std::string>> opened_files() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  static std::string name(IoOp op) {
    switch (op) {
      case IoOp::Write: return "Write";
      case IoOp::Read: return "Read";
      case IoOp::Sync: return "Sync";
      case IoOp::SetLen: return "SetLen";
      case IoOp::Create: return "Create";
      case IoOp::Open: return "Open";
      case IoOp::Remove: return "Remove";
      case IoOp::List: return "List";
      case IoOp::SyncDir: return "SyncDir";
      case IoOp::Rename: return "Rename";
      case IoOp::CreateDir: return "CreateDir";
    }
    return "?";
  }
  std::string rel(const fs::path& p) const {
    // The root itself comes out as ".", which is why its sync reads "SyncDir .". The result is
    // empty when no relative path exists, and the full path is used then.
    auto r = p.lexically_relative(root_).string();
    return r.empty() ? p.string() : r;
  }

  fs::path root_;
  IoOp fail_op_;
  int fail_nth_;
  int seen_ = 0;
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<std::pair<const File*, std::string>> opened_;
};

// Installs a hook for the length of a block and clears it on every way out, including the early
// return of a failed ASSERT, so that it cannot leak into the next test.
struct HookScope {
  explicit HookScope(std::shared_ptr<IoFaultHook> h) { set_io_fault_hook(std::move(h)); }
  ~HookScope() { set_io_fault_hook(nullptr); }
};

fs::path scratch_parent() {
  std::string tmpl = (fs::temp_directory_path() / "vesk-seam-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable buffer; the string then holds
  // the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  return tmpl;
}

// Gives the first match. A missing entry is reported as a failure and yields the list's size, an
// index that must not be used to read from the list.
std::size_t index_of(const std::vector<std::string>& ops, const std::string& op) {
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i] == op) return i;
  ADD_FAILURE() << "no " << op;
  return ops.size();
}

}  // namespace

// A new store directory is made durable step by step: each directory created is synced into its
// parent, and "conf" and "db" are synced into the store directory before the open returns.
TEST(IoSeam, OpeningANewStoreSyncsEveryEntryItCreates) {
  fs::path root = scratch_parent();
  auto rec = std::make_shared<PathRecorder>(root);
  {
    HookScope scope(rec);
    Config c = config_new();
    c.set_path(root / "store");
    auto running = config_open_files(c);
    ASSERT_TRUE(running.ok()) << running.error().to_string();
    auto ops = rec->ops();
    std::size_t mk_store = index_of(ops, "CreateDir store");
    std::size_t sync_root = index_of(ops, "SyncDir .");
    std::size_t mk_blobs = index_of(ops, "CreateDir store/blobs");
    std::size_t rename = index_of(ops, "Rename store/conf.in___motion -> store/conf");
    std::size_t open_db = index_of(ops, "Open store/db");
    // Ends up as the last sync of the store directory after "db" was opened. If there is none it
    // stays at the list's size, which the final check below rejects.
    std::size_t sync_store = ops.size();
    for (std::size_t i = open_db; i < ops.size(); ++i)
      if (ops[i] == "SyncDir store") sync_store = i;
    EXPECT_LT(mk_store, sync_root);
    EXPECT_LT(sync_root, mk_blobs);
    EXPECT_LT(mk_blobs, rename);
    EXPECT_LT(open_db, sync_store) << "the directory is synced after \"db\" is created";
    EXPECT_LT(sync_store, ops.size());

    // The hook can tie the "db" file the log writes through to its path.
    bool saw_db = false;
    // Comparing addresses is sound here because the opened config still holds the file.
    for (auto& [file, name] : rec->opened_files())
      saw_db = saw_db || (file == running->file.get() && name == "store/db");
    EXPECT_TRUE(saw_db);
  }
  fs::remove_all(root);
}

TEST(IoSeam, AFailedDirectorySyncFailsTheOpen) {
  fs::path root = scratch_parent();
  // Each round starts without a store and fails the first, second or third directory sync. An open
  // that made fewer than three would succeed in the last round and so fail the test.
  for (int nth = 1; nth <= 3; ++nth) {
    fs::remove_all(root / "store");
    auto rec = std::make_shared<PathRecorder>(root, IoOp::SyncDir, nth);
    HookScope scope(rec);
    Config c = config_new();
    c.set_path(root / "store");
    auto running = config_open_files(c);
    EXPECT_FALSE(running.ok()) << "directory sync " << nth;
  }
  fs::remove_all(root);
}

// The older snapshot is removed only after the rename of the new one is durable: a power cut in
// between must leave one of them behind.
TEST(IoSeam, SnapshotRenameIsSyncedBeforeOlderOnesGo) {
  ScratchStore store;
  Snapshot older;
  older.stable_lsn = 0x1000;
  // Written before the hook is installed, so the recorded list holds only the calls made for the
  // newer snapshot.
  ASSERT_TRUE(persist_snapshot(store.cfg(), older).ok());
  Snapshot newer;
  newer.stable_lsn = 0x2000;
  auto rec = std::make_shared<PathRecorder>(store.dir);
  {
    HookScope scope(rec);
    ASSERT_TRUE(persist_snapshot(store.cfg(), newer).ok());
  }
  auto ops = rec->ops();
  std::size_t rename =
      index_of(ops, "Rename snap.0000000000002000.generating -> snap.0000000000002000");
  // This is the first sync of the directory, so the check also fails if one is made ahead of the
  // rename. File names carry the lsn as 16 hex digits: 0x2000 becomes 0000000000002000.
  std::size_t sync = index_of(ops, "SyncDir .");
  std::size_t remove = index_of(ops, "Remove snap.0000000000001000");
  EXPECT_LT(rename, sync);
  EXPECT_LT(sync, remove);

  // When the sync fails, the older snapshot stays.
  Snapshot newest;
  newest.stable_lsn = 0x3000;
  {
    HookScope scope(std::make_shared<PathRecorder>(store.dir, IoOp::SyncDir, 1));
    EXPECT_FALSE(persist_snapshot(store.cfg(), newest).ok());
  }
  auto names = store.snapshot_names();
  // Only the survival of the previous snapshot is required; whether the file for 0x3000 is present
  // after the failed sync is left open.
  EXPECT_NE(std::find(names.begin(), names.end(), "snap.0000000000002000"), names.end());
}
