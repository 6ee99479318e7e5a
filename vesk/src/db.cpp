#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "lazy.hpp"
#include "meta_tree.hpp"
#include "threadpool.hpp"
#include "tree.hpp"

namespace vesk {

namespace {

// Set once the last share of a store's "db" file has gone: the descriptor is closed and the lock
// with it.
struct FileClosed {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
};

// Owns the store's "db" file for every share handed out; the last share closes it and says so.
struct WatchedFile {
  std::shared_ptr<File> file;
  std::shared_ptr<FileClosed> closed;
  WatchedFile(std::shared_ptr<File> f, std::shared_ptr<FileClosed> c)
      : file(std::move(f)), closed(std::move(c)) {}
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;
  ~WatchedFile() {
    file.reset();
    {
      std::lock_guard lk(closed->mu);
      closed->closed = true;
    }
    closed->cv.notify_all();
  }
};

// Owns the page cache for the store's handles (and the flusher). Write jobs of the IO pool hold
// "db" through the log's buffers for a moment after the log's last flush has seen their bytes
// durable, so the page cache's release alone can return with the lock still taken; the owner of
// the last share waits for them, so that releasing the last handle is the close and the directory
// opens again at once. Nothing those jobs do waits for the releasing thread (not for a lock it
// might hold, nor for its epoch pin), so the wait ends; only a release on a worker of the pool
// itself skips it, as the job it would wait for could be queued behind it.
struct ClosingPageCache {
  std::shared_ptr<TreePageCache> pagecache;
  std::shared_ptr<FileClosed> closed;
  ClosingPageCache(std::shared_ptr<TreePageCache> pc, std::shared_ptr<FileClosed> c)
      : pagecache(std::move(pc)), closed(std::move(c)) {}
  ClosingPageCache(const ClosingPageCache&) = delete;
  ClosingPageCache& operator=(const ClosingPageCache&) = delete;
  ~ClosingPageCache() {
    pagecache.reset();
    if (threadpool_on_worker()) return;
    std::unique_lock lk(closed->mu);
    closed->cv.wait(lk, [&] { return closed->closed; });
  }
};

}  // namespace

Result<std::size_t> db_flush(const Db& db) {
  const auto& iobufs = db.context()->pagecache->log().iobufs();
  std::size_t total = 0;
  for (;;) {
    auto flushed = iobufs_flush(iobufs);
    if (!flushed) return std::move(flushed).error();
    if (*flushed == 0) return total;
    total += *flushed;
  }
}

Result<Db> db_start(RunningConfig config) {
  (void)global_metrics();
  if (context_log()->should_log(spdlog::level::trace)) context_log()->trace("starting context");

  // Every share of "db" from here on is a share of the watched file, so its close can be told.
  auto closed = std::make_shared<FileClosed>();
  auto watched = std::make_shared<WatchedFile>(std::move(config.file), closed);
  config.file = std::shared_ptr<File>(watched, watched->file.get());
  watched.reset();

  auto started = TreePageCache::start(config);
  if (!started) return std::move(started).error();
  auto owner = std::make_shared<ClosingPageCache>(std::move(*started), std::move(closed));
  std::shared_ptr<TreePageCache> pagecache(owner, owner->pagecache.get());
  owner.reset();

  // Declared before the guard: on a failed start the guard unpins before the context goes.
  Context context{std::move(pagecache), std::make_shared<FlusherSlot>(), std::move(config)};
  if (const auto every = context.config->flush_every_ms) {
    auto flusher = flusher_start(
        "log flusher", std::make_shared<PageCacheFlushTarget<TreeItems>>(context.pagecache), *every);
    std::lock_guard lk(context.flusher->mu);
    context.flusher->flusher = std::move(flusher);
  }

  EpochGuard guard = pin();
  const IVec default_name = IVec::from_slice(kDefaultTreeName);
  auto root = new_tree_root(*context.pagecache, default_name, guard);
  if (!root) return std::move(root).error();

  // One tree record per name: the default tree handle is the registry's own entry, so a root
  // hoist seen through either is seen through both.
  auto tenants = std::make_shared<TreeRegistry<Tree>>();
  std::optional<Tree> default_tree;
  {
    std::unique_lock lk(tenants->mu);
    auto meta = context.pagecache->get_meta(guard);
    if (!meta) return std::move(meta).error();
    if (!meta->read->update) fatal("called as_meta on None");
    for (const auto& [name, pid] : meta->read->update->as_meta().inner) {
      Tree tree(std::make_shared<TreeState>(context, name, pid));
      if (name == default_name) default_tree.emplace(tree);
      if (tree_registry_insert(tenants->tenants, name, std::move(tree)))
        fatal("assertion failed: tenants.insert(id, tree).is_none()");
    }
  }
  if (!default_tree)
    return Error::reportable_bug("the default tree is missing from META right after its creation");
  Db db(std::make_shared<Context>(context), std::move(*default_tree), tenants);
  return db;
}

Result<Db> config_open(const Config& config) {
  auto running = config_open_files(config);
  if (!running) return std::move(running).error();
  return db_start(std::move(*running));
}

Result<Db> open_db(const std::filesystem::path& path) {
  Config config = config_new();
  config.set_path(path);
  return config_open(config);
}

}  // namespace vesk
