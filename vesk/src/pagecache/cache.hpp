// The page cache: the store of pages, addressed by page id, that the tree reads and writes.
//
// A page is a base (a whole tree node, or the content of one of the two system pages) followed
// by a short list of logged fragments (links). Every base and fragment lives in the log; for each
// page the cache keeps one immutable record in the page table that lists where its items lie
// (`cache_infos`) and, while the page is resident, its materialised content (`update`). Records
// are never changed once published: every write, relocation, page-out and fix-up builds a new
// record and installs it with one compare-and-swap of the page's slot; the replaced record is
// released through the caller's epoch guard. The `ts` of a record's last entry is the page's
// version: every write raises it, relocation, page-out and fix-up keep it, so a writer that loses
// against a record of the same `ts` retries by itself and one that loses against another write
// gets the winner's view back.
//
// Page 0 holds the META map (tree name to root page), page 1 the id counter; both are always
// resident. The batch-manifest id of the log never names a page.
//
// The tree's item types come in through `Items`:
//   typename Items::Node, typename Items::Link       copyable values
//   static void Items::apply(Node&, const Link&)     applies one fragment
//   static Result<Node> Items::decode_node(span)     reads a logged node payload
//   static Result<Link> Items::decode_link(span)     reads a logged link payload
//   static std::string Items::node_debug(const Node&), Items::link_debug(const Link&)
// and the log's reservations size and write them through `node_serialized_size`,
// `serialize_node`, `link_serialized_size` and `serialize_link`, found by argument-dependent
// lookup (see reservation.hpp).
//
// Thread safety: every operation may run on any thread at any time, without a lock of the page
// cache; callers hold a pinned `EpochGuard` for the whole call and for as long as they use a
// `PageView`. Two mutexes exist and are never nested: `max_pid` (held across a fresh allocation
// including its first log write) and the free page-id list (one pop or push).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "flusher.hpp"
#include "lazy.hpp"
#include "lib.hpp"
#include "lru.hpp"
#include "meta.hpp"
#include "pagecache/log.hpp"
#include "pagecache/logger.hpp"
#include "pagecache/io_seam.hpp"
#include "pagecache/mod.hpp"
#include "pagecache/pagetable.hpp"
#include "pagecache/reservation.hpp"
#include "pagecache/snapshot.hpp"
#include "serialization.hpp"

namespace vesk {

const std::shared_ptr<spdlog::logger>& pagecache_log();
bool pagecache_tracing();

struct UpdateFree {};
struct UpdateCounter {
  std::uint64_t value = 0;
};

// The end of a write whose swap was won. The item is then part of the page that readers see, so
// its message is completed whatever else failed, and memory and log never disagree. A failure
// from that point on (`accounted`, the segment accounting of the write, or the completion
// itself) is the store's: it is parked as the global error, which every later write and flush
// then reports, and returned.
inline Result<void> settle_won_swap(Reservation res, Result<void> accounted, const Inner& config) {
  auto done = reservation_complete(std::move(res));
  Result<void> out;
  if (!accounted)
    out = std::move(accounted).error();
  else if (!done)
    out = std::move(done).error();
  if (!out) set_global_error(config, clone_error(out.error()));
  return out;
}

// A read whose fix-up keeps losing gives up after this many tries. A fix-up loses only when the
// page was swapped between its log read and its install, and a write leaves the page resident,
// so a run this long means something keeps replacing the page without ever writing it.
inline constexpr std::uint64_t kMaxFixupAttempts = 10000;

template <class Items>
class PageCache {
 public:
  using Node = typename Items::Node;
  using Link = typename Items::Link;

  // The content of a page or of one logged item. A record's `update` never holds a Link.
  struct Update {
    std::variant<Link, Node, UpdateFree, UpdateCounter, Meta> v;

    bool is_free() const { return std::holds_alternative<UpdateFree>(v); }
    const Node& as_node() const {
      if (auto* n = std::get_if<Node>(&v)) return *n;
      fatal("called as_node on non-Node: " + debug());
    }
    Node& as_node_mut() {
      if (auto* n = std::get_if<Node>(&v)) return *n;
      fatal("called as_node_mut on non-Node: " + debug());
    }
    const Link& as_link() const {
      if (auto* l = std::get_if<Link>(&v)) return *l;
      fatal("called as_link on non-Link: " + debug());
    }
    Link& as_link_mut() {
      if (auto* l = std::get_if<Link>(&v)) return *l;
      fatal("called as_link on non-Link: " + debug());
    }
    const Meta& as_meta() const {
      if (auto* m = std::get_if<Meta>(&v)) return *m;
      fatal("called as_meta on " + debug());
    }
    std::uint64_t as_counter() const {
      if (auto* c = std::get_if<UpdateCounter>(&v)) return c->value;
      fatal("called as_counter on " + debug());
    }
    std::string debug() const {
      if (auto* l = std::get_if<Link>(&v)) return "Link(" + Items::link_debug(*l) + ")";
      if (auto* n = std::get_if<Node>(&v)) return "Node(" + Items::node_debug(*n) + ")";
      if (is_free()) return "Free";
      if (auto* c = std::get_if<UpdateCounter>(&v)) return "Counter(" + std::to_string(c->value) + ")";
      return "Meta(" + std::get<Meta>(v).debug() + ")";
    }
  };

  // The immutable record of one page.
  struct Page {
    std::optional<Update> update;         // present: resident
    std::vector<CacheInfo> cache_infos;   // the base first, then links, oldest first

    // Free for readers: freed, or allocated and not yet written.
    bool is_free() const { return (update && update->is_free()) || cache_infos.empty(); }
    std::uint64_t size() const {
      std::uint64_t n = 0;
      for (const auto& c : cache_infos) n += c.log_size;
      return n;
    }
    std::uint64_t last_ts() const { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
    std::string debug() const {
      std::string out = "Page { update: ";
      out += update ? "Some(" + update->debug() + ")" : std::string("None");
      out += ", cache_infos: [";
      for (std::size_t i = 0; i < cache_infos.size(); ++i) {
        if (i) out += ", ";
        out += cache_infos[i].debug();
      }
      return out + "] }";
    }
  };

  using Table = PageTable<Page>;
  using Slot = typename Table::Slot;

  // What a read returns: the record as loaded and the slot it came from. Valid while the guard
  // under which it was read stays pinned.
  struct PageView {
    Page* read = nullptr;
    Slot* entry = nullptr;

    const Page* operator->() const { return read; }
    const Node& as_node() const {
      if (!read->update) fatal("called `Option::unwrap()` on a `None` value");
      return read->update->as_node();
    }
    std::string debug() const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "PageView { read: %p, entry: %p }", static_cast<void*>(read),
                    static_cast<void*>(entry));
      return buf;
    }
  };

  // The outcome of a write: installed with the new view, or lost with the current view and the
  // caller's item handed back unchanged.
  template <class T>
  struct Outcome {
    bool installed = false;
    PageView view;
    std::optional<T> handed_back;
  };

  // The outcome of a free: freed, or refused with the page's current view.
  struct FreeOutcome {
    bool freed = false;
    std::optional<PageView> current;
  };

  // The outcome of a root swap: swapped, or refused with the name's actual root.
  struct SwapOutcome {
    bool swapped = false;
    std::optional<PageId> actual;
  };

  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;
  ~PageCache() = default;

  // Starts the page cache of a store whose "db" is open and locked: recovery, the log start,
  // the page table from the recovered snapshot, and on a new store the two system pages.
  static Result<std::shared_ptr<PageCache>> start(RunningConfig config);

  // ---- reads ----
  // The page with its content resident; none when it does not exist (never allocated, freed,
  // or allocated and not yet written). Ids 0, 1 and the batch-manifest id are Unsupported.
  Result<std::optional<PageView>> get(PageId pid, const EpochGuard& guard);
  // Drops the materialised content of the listed pages; they stay readable from the log.
  void page_out(const std::vector<PageId>& pids, const EpochGuard& guard);
  // Reads one logged item of a page and decodes it.
  Result<Update> pull(PageId pid, Lsn lsn, const DiskPointer& pointer);
  // The same, for an item whose whole length in the log is known (`log_size`, 0 if not): read
  // with one positional read into `buf`.
  Result<Update> pull(PageId pid, Lsn lsn, const DiskPointer& pointer, std::uint64_t log_size,
                      ReadBuffer& buf);

  // ---- the system pages ----
  Result<PageView> get_meta(const EpochGuard& guard);
  Result<std::pair<PageView, std::uint64_t>> get_idgen(const EpochGuard& guard);
  // The root of a tree; CollectionNotFound carrying the name when there is none.
  Result<PageId> meta_pid_for_name(std::span<const std::uint8_t> name, const EpochGuard& guard);
  // Sets (or with `new_root` none removes) a tree's root when its current root is `expected`.
  Result<SwapOutcome> meta_swap_root(std::span<const std::uint8_t> name,
                                     std::optional<PageId> expected,
                                     std::optional<PageId> new_root, const EpochGuard& guard);

  // ---- allocation ----
  // A new page holding `update`: the largest freed id, or the next never-used one. When the
  // first write fails the id is given back (to the free list, or to the counter), so written
  // ids stay dense.
  Result<std::pair<PageId, PageView>> allocate(Update update, const EpochGuard& guard);
  // Writes a Free item for the page; its id is listed for reuse once every thread pinned now
  // has unpinned. Ids 0, 1 and the batch-manifest id are Unsupported.
  Result<FreeOutcome> free(PageId pid, PageView view, const EpochGuard& guard);

  // ---- writes ----
  Result<Outcome<Link>> link(PageId pid, PageView old, Link link, const EpochGuard& guard);
  Result<Outcome<Node>> replace(PageId pid, PageView old, Node node, const EpochGuard& guard);
  // Installs any update but a Link as the page's new base. `is_rewrite` (relocation only) keeps
  // the page's version and never retries.
  Result<Outcome<Update>> cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                   const EpochGuard& guard);

  // ---- relocation ----
  // Relocates one page waiting in the to-clean set; false when none waits.
  Result<bool> clean_step();
  // Moves the page's items out of the segment at `segment_offset`.
  Result<void> rewrite_page(PageId pid, LogOffset segment_offset, const EpochGuard& guard);

  // ---- for the store and for tests ----
  const RunningConfig& config() const { return config_; }
  const Log& log() const { return log_; }
  bool opened_existing() const { return opened_existing_; }
  std::uint64_t idgen() const { return idgen_->load(); }
  std::uint64_t idgen_persists() const { return idgen_persists_->load(); }
  std::uint64_t max_pid() {
    std::lock_guard lk(max_pid_mu_);
    return max_pid_;
  }
  const std::shared_ptr<FreePageIds>& free_pids() const { return free_pids_; }
  // The record a slot holds now (tests inspect records).
  Page* load(PageId pid) { return Table::untag(table_.traverse(pid).load(std::memory_order_seq_cst)); }

 private:
  PageCache(RunningConfig config, Log log)
      : config_(std::move(config)), free_pids_(std::make_shared<FreePageIds>()),
        log_(std::move(log)), lru_(config_->cache_capacity) {}

  static bool reserved(PageId pid) {
    return pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID;
  }
  static LogKind log_kind_for(const Update& u);
  Result<Reservation> reserve_update(PageId pid, LogKind kind, const Update& u);
  bool swap(Slot& slot, Page*& expected, Page* desired) {
    auto e = reinterpret_cast<std::uintptr_t>(expected);
    bool ok = slot.compare_exchange_strong(e, reinterpret_cast<std::uintptr_t>(desired),
                                           std::memory_order_seq_cst, std::memory_order_seq_cst);
    if (!ok) expected = Table::untag(e);
    return ok;
  }
  Result<void> settle(Reservation res, Result<void> accounted) {
    return settle_won_swap(std::move(res), std::move(accounted), config_.inner.inner());
  }
  void account(PageId pid, std::uint64_t size, const EpochGuard& guard) {
    std::vector<PageId> out = lru_.accessed(pid, size, guard);
    if (pagecache_tracing()) {
      std::string list = "[";
      for (std::size_t i = 0; i < out.size(); ++i) list += (i ? ", " : "") + std::to_string(out[i]);
      pagecache_log()->trace("accessed pid {} -> paging out pids {}", pid, list + "]");
    }
    if (!out.empty()) page_out(out, guard);
  }

  // Released in reverse order: the page table and free list after the log has flushed.
  RunningConfig config_;
  std::shared_ptr<FreePageIds> free_pids_;
  Log log_;
  Lru lru_;
  std::shared_ptr<std::atomic<std::uint64_t>> idgen_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> idgen_persists_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::mutex> idgen_persist_lock_ = std::make_shared<std::mutex>();
  std::mutex max_pid_mu_;
  std::uint64_t max_pid_ = 0;  // guarded by max_pid_mu_
  bool opened_existing_ = false;
  Table table_;
};

// What the periodic flusher drives: one page cache, kept alive until the flusher's thread ends.
template <class Items>
class PageCacheFlushTarget final : public FlushTarget {
 public:
  explicit PageCacheFlushTarget(std::shared_ptr<PageCache<Items>> pc) : pc_(std::move(pc)) {}
  Result<std::uint64_t> roll_iobuf() override { return vesk::roll_iobuf(pc_->log().iobufs()); }
  Result<bool> clean_step() override { return pc_->clean_step(); }
  Result<void> sync_file() override { return io::sync_all(*pc_->config().file); }
  void park_error(Error error) override {
    set_global_error(pc_->config().inner.inner(), std::move(error));
    pc_->log().iobufs()->wake_waiters();
  }

 private:
  std::shared_ptr<PageCache<Items>> pc_;
};

}  // namespace vesk

#include "pagecache/cache_impl.hpp"
