// The segment accountant and the records it keeps, and the reports that page-cache threads could
// not apply themselves because the accountant's mutex was busy. Those reports collect on a
// lock-free stack; a thread that holds the mutex takes the whole stack at once and applies it,
// most recently pushed first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "lib.hpp"
#include "pagecache/mod.hpp"
#include "pagecache/page_state.hpp"
#include "threadpool.hpp"

namespace vesk {

struct DeferredSaOp {
  enum class Kind : std::uint8_t { MarkLink, MarkReplace };

  Kind kind = Kind::MarkLink;
  PageId pid = 0;
  Lsn lsn = 0;                      // MarkReplace: the new item's lsn
  std::vector<CacheInfo> old_infos; // MarkReplace: the replaced record's fragments
  CacheInfo info;                   // the new fragment
  DeferredSaOp* next = nullptr;
};

// Releases a chain: the rest of the chain first, then each node with its payload. A head whose
// value is 7 or less (only tag bits) releases nothing. Queued operations are discarded, not
// applied.
void drop_sa_op_chain(DeferredSaOp* head);

// The stack of deferred operations (the reports above). Pushing and taking are lock-free and safe from any thread.
class DeferredSaOps {
 public:
  DeferredSaOps() = default;
  DeferredSaOps(const DeferredSaOps&) = delete;
  DeferredSaOps& operator=(const DeferredSaOps&) = delete;
  // Whatever is still queued is released without being applied.
  ~DeferredSaOps();

  void push(std::unique_ptr<DeferredSaOp> op);
  // Takes the whole stack, most recently pushed first; the caller owns the chain. Once applied,
  // it goes back through `retire`, because a concurrent pusher may still be reading the old head.
  DeferredSaOp* take_all();
  // Releases a taken chain once no thread pinned now can still see it.
  static void retire(const EpochGuard& guard, DeferredSaOp* chain);

 private:
  std::atomic<DeferredSaOp*> head_{nullptr};
};

// ---- the segment accountant ----------------------------------------------------------------
//
// Decides where in "db" the log writes its next segment, records which pages have live
// fragments in which segment, sends sparsely used segments to cleaning and reuses segments
// that hold nothing live. Every `SA` member runs with the accountant's mutex held (the mutex
// lives in `IoBufs`); the to-clean map has a mutex of its own, always taken after it.

// A set of page ids kept flat: one array probed linearly, so recording a fragment costs no
// allocation of its own. A segment records a page on every fragment logged into it and forgets
// it on every replacement, far more often than anything asks for the members in order; the
// ordered view (`sorted`) is built only for debug forms, tests and cleaning.
class PidSet {
 public:
  PidSet() = default;
  PidSet(const PidSet&) = default;
  PidSet& operator=(const PidSet&) = default;
  // A moved-from set is empty.
  PidSet(PidSet&& other) noexcept { *this = std::move(other); }
  PidSet& operator=(PidSet&& other) noexcept {
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    shift_ = std::exchange(other.shift_, 64u);
    size_ = std::exchange(other.size_, std::size_t{0});
    has_max_ = std::exchange(other.has_max_, false);
    return *this;
  }

  // True when `pid` was not a member yet.
  bool insert(PageId pid);
  // True when `pid` was a member.
  bool erase(PageId pid);
  bool contains(PageId pid) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The members in increasing order.
  std::vector<PageId> sorted() const;
  // Calls `f` on every member, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (PageId p : slots_)
      if (p != kEmpty) f(p);
    if (has_max_) f(kEmpty);
  }

 private:
  // The empty-slot mark; a member of that value is kept aside in `has_max_`.
  static constexpr PageId kEmpty = ~PageId{0};
  std::size_t home(PageId pid) const;
  void grow();

  std::vector<PageId> slots_;  // empty, or a power of two of slots at most half full
  unsigned shift_ = 64;        // 64 - log2(slots_.size())
  std::size_t size_ = 0;
  bool has_max_ = false;
};

struct SegFree {
  std::optional<Lsn> previous_lsn;
};
struct SegActive {
  Lsn lsn = 0;
  std::uint64_t rss = 0;
  std::uint64_t deferred_replaced_rss = 0;
  PidSet deferred_replaced_pids;
  PidSet pids;
  Lsn latest_replacement_lsn = 0;
  Lsn latest_replacement_end = -1;  // last byte of the latest replacing write; -1 while none
  std::unordered_set<Lsn> can_free_upon_deactivation;
  std::unordered_set<Lsn> deferred_rm_blob;
};
struct SegInactive {
  Lsn lsn = 0;
  std::uint64_t rss = 0;
  PidSet pids;
  std::uint64_t max_pids = 0;
  std::uint64_t replaced_pids = 0;
  Lsn latest_replacement_lsn = 0;
  Lsn latest_replacement_end = -1;
};
struct SegDraining {
  Lsn lsn = 0;
  std::uint64_t max_pids = 0;
  std::uint64_t replaced_pids = 0;
  Lsn latest_replacement_lsn = 0;
  Lsn latest_replacement_end = -1;
};

// The record of one segment of "db". A call on the wrong variant stops the process.
class Segment {
 public:
  Segment() = default;
  std::variant<SegFree, SegActive, SegInactive, SegDraining> v;

  Lsn lsn() const;
  bool is_free() const { return std::holds_alternative<SegFree>(v); }
  bool is_active() const { return std::holds_alternative<SegActive>(v); }
  bool is_inactive() const { return std::holds_alternative<SegInactive>(v); }
  bool is_draining() const { return std::holds_alternative<SegDraining>(v); }

  void free_to_active(Lsn lsn);
  void insert_pid(PageId pid, Lsn lsn, std::uint64_t size);
  // `replacement_end` is the last byte of the replacing write.
  void remove_pid(PageId pid, Lsn replacement_lsn, std::uint64_t size, Lsn replacement_end = -1);
  Result<void> remove_blob(Lsn blob, const Inner& config);
  void defer_free_lsn(Lsn lsn);
  Result<std::unordered_set<Lsn>> active_to_inactive(Lsn lsn, const Inner& config);
  std::set<PageId> inactive_to_draining(Lsn lsn);
  void draining_to_free(Lsn lsn);

  // e.g. `Draining(Draining { lsn: 0, max_pids: 3, replaced_pids: 3, latest_replacement_lsn: 524288 })`
  std::string debug() const;
};

// Pages still to be relocated out of draining segments, by segment start. Shared by the
// accountant and the page cache. Thread safety: every member takes the map's own mutex.
class ToCleanMap {
 public:
  void add_pids(LogOffset start, std::set<PageId> pids);
  void remove_pids(LogOffset start);
  // The smallest page of the lowest segment, removed from its set; a lowest segment whose set
  // is empty is dropped and nothing is returned this time.
  std::optional<std::pair<PageId, LogOffset>> pick_page_to_relocate();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<LogOffset, std::set<PageId>> map_;
};


class SA {
 public:
  // Builds the accountant from the recovered snapshot: every segment the snapshot references
  // is Active, every other one is freed and overwritten with zeros, and free segments at the
  // file's end are cut off. Runs on the opening thread.
  static Result<std::unique_ptr<SA>> initialize(RunningConfig config, const Snapshot& snapshot,
                                                std::shared_ptr<ToCleanMap> to_clean);

  // The start of the segment in which the log continues at `lsn` (a segment boundary): the
  // lowest free segment, or a new one at the file's tip.
  Result<LogOffset> next(Lsn lsn);
  Result<void> free_segment(LogOffset start);

  // Records a newly logged fragment of a page.
  void mark_link(PageId pid, const CacheInfo& info);
  // Records that a page's fragments `old` were superseded by `info`, logged at `lsn`.
  Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old,
                            const CacheInfo& info);
  Result<void> possibly_clean_or_free_segment(std::size_t index, Lsn lsn);
  // Deactivates the segments the durable log has moved past.
  Result<void> stabilize(Lsn stable);
  // Applies a taken chain of deferred operations, newest first. Every one is applied; the first
  // failure is returned.
  Result<void> apply_chain(const DeferredSaOp* chain);
  // The blobs superseded by writes at or below `stable` (the durable log), taken off the list:
  // no recovery can need them any more. Removing the files is the caller's business.
  std::vector<Lsn> take_superseded_blobs(Lsn stable);

  // Read access for tests and diagnostics.
  const std::vector<Segment>& segments() const { return segments_; }
  const std::set<LogOffset>& free_list() const { return free_list_; }
  LogOffset tip() const { return tip_; }
  Lsn max_stabilized_lsn() const { return max_stabilized_lsn_; }
  const std::map<Lsn, LogOffset>& ordering() const { return ordering_; }
  const std::shared_ptr<ToCleanMap>& to_clean() const { return to_clean_; }

  SA(RunningConfig config, std::shared_ptr<ToCleanMap> to_clean)
      : config_(std::move(config)), to_clean_(std::move(to_clean)) {}
  SA(const SA&) = delete;
  SA& operator=(const SA&) = delete;

 private:
  void grow_to(std::size_t index);
  std::uint64_t seg_size() const { return config_->segment_size; }
  Lsn segment_lsn(Lsn lsn) const;

  RunningConfig config_;
  std::vector<Segment> segments_;
  std::set<LogOffset> free_list_;
  LogOffset tip_ = 0;
  Lsn max_stabilized_lsn_ = -1;
  // The highest header-stable lsn `stabilize` has seen: the log up to it is durable and a
  // durable segment header says so.
  Lsn header_stable_lsn_ = -1;
  // Emptied segments, by their previous lsn, whose return to the free list waits on the
  // segment holding their latest replacement (its lsn is the second member); keyed by the last
  // byte of that replacement. They go as soon as the header-stable lsn covers it, without
  // waiting for that segment's deactivation.
  std::multimap<Lsn, std::pair<Lsn, Lsn>> frees_awaiting_stamp_;
  std::shared_ptr<ToCleanMap> to_clean_;
  std::map<Lsn, LogOffset> ordering_;
  // Blobs of replaced, relocated or freed pages, by the last byte of the write that superseded
  // them.
  std::multimap<Lsn, Lsn> superseded_blobs_;
};

}  // namespace vesk
