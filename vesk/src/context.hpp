// The engine state that every handle of one open store shares: the running configuration (with
// the locked "db" file), the slot of the periodic flusher, and the page cache of tree pages.
//
// A `Context` is a value of three shared references; every `Db` copy and every tree record
// holds one. Whoever releases the last of them shuts the store down (see db.hpp).
//
// Thread safety: the parts are safe to use from any thread; the flusher slot is guarded by its
// mutex.
#pragma once

#include <memory>
#include <mutex>

#include "config.hpp"
#include "flusher.hpp"
#include "node.hpp"
#include "pagecache/cache.hpp"

namespace vesk {

using TreePageCache = PageCache<TreeItems>;
using PageView = TreePageCache::PageView;

struct FlusherSlot {
  std::mutex mu;
  std::unique_ptr<Flusher> flusher;  // guarded by mu; none when no periodic flush is set
};

const std::shared_ptr<spdlog::logger>& context_log();

// Tells when the last share of a store's "db" file has gone (and with it the lock).
struct FileClosed;
// Makes every later share of the configuration's "db" a share of one watched file, and returns
// what its close will set.
std::shared_ptr<FileClosed> watch_file_close(RunningConfig& config);
// Hands out the page cache for the store's handles: releasing the last of these shares releases
// the page cache and then waits until "db" is closed, so that releasing the last handle is the
// close.
std::shared_ptr<TreePageCache> close_with_last_share(std::shared_ptr<TreePageCache> pagecache,
                                                     std::shared_ptr<FileClosed> closed);

struct Context {
  // Members are released in reverse order: the configuration and file shares first, then the
  // flusher slot (whose last release stops and joins the thread, which gives up its page cache
  // share), and the page cache last, so the flusher never runs the page cache's release.
  std::shared_ptr<TreePageCache> pagecache;
  std::shared_ptr<FlusherSlot> flusher;
  RunningConfig config;
};

}  // namespace vesk
