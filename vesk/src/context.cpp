#include "context.hpp"

#include <condition_variable>

#include "threadpool.hpp"

namespace vesk {

const std::shared_ptr<spdlog::logger>& context_log() {
  static const auto lg = log_target("vesk::context");
  return lg;
}

// Set once the last share of a store's "db" file has gone: the descriptor is closed and the lock
// with it.
struct FileClosed {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
};

namespace {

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

std::shared_ptr<FileClosed> watch_file_close(RunningConfig& config) {
  auto closed = std::make_shared<FileClosed>();
  auto watched = std::make_shared<WatchedFile>(std::move(config.file), closed);
  config.file = std::shared_ptr<File>(watched, watched->file.get());
  return closed;
}

std::shared_ptr<TreePageCache> close_with_last_share(std::shared_ptr<TreePageCache> pagecache,
                                                     std::shared_ptr<FileClosed> closed) {
  auto owner = std::make_shared<ClosingPageCache>(std::move(pagecache), std::move(closed));
  return std::shared_ptr<TreePageCache>(owner, owner->pagecache.get());
}

}  // namespace vesk
