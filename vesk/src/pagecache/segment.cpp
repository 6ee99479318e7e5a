/*
 * Keeps account of which pages still have live bytes in each fixed-size segment of the log file
 * and decides when a segment may be overwritten. A segment runs through Free, Active, Inactive,
 * Draining and back to Free: `next` activates it, `mark_link` and `mark_replace` add and retire
 * fragments, and `stabilize` deactivates it once the log is durable past it. Sparse segments drain
 * through `ToCleanMap`, from which pages are picked for relocation, and emptied ones return
 * through `free_segment`, which also shortens the file. `DeferredSaOps` queues operations without
 * a lock for `apply_chain`. `SA` itself takes no lock, so its calls must be serialized.
 */
#include "pagecache/segment.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "pagecache/blob_io.hpp"
#include "pagecache/io_seam.hpp"

namespace vesk {

namespace {
// The low three bits of a chain head count as a tag, not as address, so 0x1005 leads to the node
// at 0x1000.
constexpr std::uintptr_t kTagMask = 7;
}

void drop_sa_op_chain(DeferredSaOp* head) {
  // Only the head is masked; the `next` links are followed as they stand.
  auto* node = reinterpret_cast<DeferredSaOp*>(reinterpret_cast<std::uintptr_t>(head) & ~kTagMask);
  // Iterative, so a long chain cannot exhaust the stack.
  while (node != nullptr) {
    // The link has to be read before the node that holds it is deleted.
    DeferredSaOp* next = node->next;
    delete node;
    node = next;
  }
}

// Operations still queued at this point are deleted without being applied.
DeferredSaOps::~DeferredSaOps() { drop_sa_op_chain(head_.exchange(nullptr)); }

void DeferredSaOps::push(std::unique_ptr<DeferredSaOp> op) {
  // The stack owns the node from here on. A failed exchange below reloads `head`, so the link is
  // set anew in each round. The chain comes out newest first: pushes of A, B and C give C, B, A.
  DeferredSaOp* node = op.release();
  DeferredSaOp* head = head_.load(std::memory_order_acquire);
  do {
    node->next = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_acq_rel,
                                        std::memory_order_acquire));
}

// One exchange detaches the whole chain, so two callers cannot receive the same node, and the
// caller now owns what it got. No node is ever popped singly, which is why `push` needs no
// protection against a head that was removed and came back.
DeferredSaOp* DeferredSaOps::take_all() { return head_.exchange(nullptr, std::memory_order_acq_rel); }

// Takes over the chain and leaves its deletion to the epoch guard instead of freeing the nodes on
// the spot. An empty chain registers nothing.
void DeferredSaOps::retire(const EpochGuard& guard, DeferredSaOp* chain) {
  if (chain == nullptr) return;
  guard.defer(brantover::epoch::Deferred{
      [](void* p) { drop_sa_op_chain(static_cast<DeferredSaOp*>(p)); }, chain});
}

}  // namespace vesk

// ---- the segment accountant ----------------------------------------------------------------

namespace vesk {

// Keeps the top bits of the product: with 16 slots `shift_` is 60 and the result lies in 0 to 15.
// The shift fits only a table that `grow` has set up, so lookups test for an empty table first.
std::size_t PidSet::home(PageId pid) const {
  // Fibonacci hashing: page ids are handed out densely from 0, and the multiply spreads
  // neighbours over the whole table.
  return static_cast<std::size_t>((pid * 0x9E3779B97F4A7C15ull) >> shift_);
}

// Capacity runs 16, 32, 64 and so on. It must stay a power of two, because probing wraps around
// with `& mask`. `size_` is left alone, since the members do not change.
void PidSet::grow() {
  std::vector<PageId> old = std::move(slots_);
  const std::size_t n = old.empty() ? 16 : old.size() * 2;
  slots_.assign(n, kEmpty);
  // For a power of two the count of trailing zeros is its logarithm, so 16 slots give 64 - 4 = 60.
  // This has to precede the loop, whose calls of `home` depend on it.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
  const std::size_t mask = n - 1;
  for (PageId p : old) {
    if (p == kEmpty) continue;
    // Members of the old table are distinct, so it is enough to look for a free slot without
    // comparing ids.
    std::size_t i = home(p);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = p;
  }
}

bool PidSet::insert(PageId pid) {
  // This id marks a free slot and so cannot be stored in the table; the flag `has_max_` records
  // its membership instead, and `size_` counts it like the others.
  if (pid == kEmpty) {
    if (has_max_) return false;
    has_max_ = true;
    ++size_;
    return true;
  }
  // Keeps the table at most half full: 16 slots take 8 members, and for the ninth (8 + 1) * 2 = 18
  // exceeds 16. There is thus always an empty slot, without which the probe loops here and in
  // `contains` and `erase` might not end. The test runs before the duplicate check, so even a
  // repeated id can trigger growth.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(pid);; i = (i + 1) & mask) {
    if (slots_[i] == pid) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = pid;
      ++size_;
      return true;
    }
  }
}

bool PidSet::contains(PageId pid) const {
  if (pid == kEmpty) return has_max_;
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(pid);; i = (i + 1) & mask) {
    if (slots_[i] == pid) return true;
    // An empty slot proves absence only because `erase` closes the holes it makes within a run.
    if (slots_[i] == kEmpty) return false;
  }
}

bool PidSet::erase(PageId pid) {
  if (pid == kEmpty) {
    if (!has_max_) return false;
    has_max_ = false;
    --size_;
    return true;
  }
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(pid);
  while (slots_[i] != pid) {
    if (slots_[i] == kEmpty) return false;
    i = (i + 1) & mask;
  }
  // Backward shift instead of a tombstone: later members of the same run move up into the hole
  // unless their home lies cyclically after it, so lookups never have to step over dead slots.
  for (std::size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j] == kEmpty) break;
    const std::size_t k = home(slots_[j]);
    // True when the home k lies cyclically after the hole i and not after j. With i = 3 and j = 5,
    // a home of 4 stays, while a home of 2 must move, or its probe would stop at the hole. With a
    // wrapped run in 16 slots, i = 14 and j = 1, the homes 15, 0 and 1 stay.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    // The move opens a new hole at j, and the scan goes on from there to the end of the run.
    i = j;
  }
  // Only the last hole becomes empty; the earlier ones have been filled by the moves.
  slots_[i] = kEmpty;
  --size_;
  return true;
}

// Slot order depends on the hash and on the table's history; sorting gives debug output and the
// relocation set a fixed order.
std::vector<PageId> PidSet::sorted() const {
  std::vector<PageId> out;
  out.reserve(size_);
  for_each([&](PageId p) { out.push_back(p); });
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

const std::shared_ptr<spdlog::logger>& seg_log() {
  // Never released: I/O threads may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::pagecache::segment"));
  return *log;
}
// Callers test this first because the debug strings are built as arguments, which would cost a
// walk over whole sets even with tracing off.
bool tracing() { return seg_log()->should_log(spdlog::level::trace); }

template <class C>
std::string set_debug(const C& c) {
  std::string out = "{";
  bool first = true;
  for (const auto& v : c) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(v);
  }
  return out + "}";
}

std::string segments_debug(const std::vector<Segment>& segs) {
  std::string out = "[";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += ", ";
    out += segs[i].debug();
  }
  return out + "]";
}

std::string ordering_debug(const std::map<Lsn, LogOffset>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(k) + ": " + std::to_string(v);
  }
  return out + "}";
}

std::string infos_debug(const std::vector<CacheInfo>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i].debug();
  }
  return out + "]";
}

}  // namespace

// A free segment has no current lsn, only perhaps a previous one, so callers must rule out Free
// first.
Lsn Segment::lsn() const {
  if (auto* a = std::get_if<SegActive>(&v)) return a->lsn;
  if (auto* i = std::get_if<SegInactive>(&v)) return i->lsn;
  if (auto* d = std::get_if<SegDraining>(&v)) return d->lsn;
  fatal("called lsn on Segment::Free");
}

std::string Segment::debug() const {
  if (auto* f = std::get_if<SegFree>(&v))
    return std::string("Free(Free { previous_lsn: ") +
           (f->previous_lsn ? "Some(" + std::to_string(*f->previous_lsn) + ")" : "None") + " })";
  if (auto* a = std::get_if<SegActive>(&v))
    return "Active(Active { lsn: " + std::to_string(a->lsn) + ", rss: " + std::to_string(a->rss) +
           ", deferred_replaced_rss: " + std::to_string(a->deferred_replaced_rss) +
           ", deferred_replaced_pids: " + set_debug(a->deferred_replaced_pids.sorted()) +
           ", pids: " + set_debug(a->pids.sorted()) +
           ", latest_replacement_lsn: " + std::to_string(a->latest_replacement_lsn) +
           ", can_free_upon_deactivation: " + set_debug(a->can_free_upon_deactivation) +
           ", deferred_rm_blob: " + set_debug(a->deferred_rm_blob) + " })";
  if (auto* i = std::get_if<SegInactive>(&v))
    return "Inactive(Inactive { lsn: " + std::to_string(i->lsn) + ", rss: " +
           std::to_string(i->rss) + ", pids: " + set_debug(i->pids.sorted()) +
           ", max_pids: " + std::to_string(i->max_pids) +
           ", replaced_pids: " + std::to_string(i->replaced_pids) +
           ", latest_replacement_lsn: " + std::to_string(i->latest_replacement_lsn) + " })";
  const auto& d = std::get<SegDraining>(v);
  return "Draining(Draining { lsn: " + std::to_string(d.lsn) +
         ", max_pids: " + std::to_string(d.max_pids) +
         ", replaced_pids: " + std::to_string(d.replaced_pids) +
         ", latest_replacement_lsn: " + std::to_string(d.latest_replacement_lsn) + " })";
}

void Segment::free_to_active(Lsn lsn) {
  if (tracing()) seg_log()->trace("setting Segment to Active with new lsn {}", lsn);
  if (!is_free()) fatal("assertion failed: self.is_free()");
  SegActive a;
  // This discards `previous_lsn`. `free_segment` has used it by then to remove the old `ordering_`
  // entry.
  a.lsn = lsn;
  v = std::move(a);
}

void Segment::insert_pid(PageId pid, Lsn lsn, std::uint64_t size) {
  auto* a = std::get_if<SegActive>(&v);
  if (a == nullptr) fatal("called insert_pid on " + debug());
  // The lsn is the segment's base, not the message's. A mismatch means that this slot of the file
  // now serves another part of the log.
  if (a->lsn != lsn)
    fatal("assertion failed: `(left == right)`: insert_pid specified lsn " + std::to_string(lsn) +
          " for pid " + std::to_string(pid) + " in segment " + debug());
  // A page with several fragments in the segment is one member of `pids`, but each fragment adds
  // its bytes to `rss`.
  a->pids.insert(pid);
  a->rss += size;
}

// Retires `size` bytes of the page in this segment. `r` is the base lsn of the segment that holds
// the replacement, and `end` is the replacement's last byte; the maxima kept of both tell later
// what must be durable before this segment is reused.
void Segment::remove_pid(PageId pid, Lsn r, std::uint64_t size, Lsn end) {
  if (is_free()) fatal("called remove pid " + std::to_string(pid) + " on Segment::Free");
  if (auto* a = std::get_if<SegActive>(&v)) {
    if (a->lsn > r) fatal("assertion failed: active.lsn <= replacement_lsn");
    // If the replacement lies in this very segment, the page still lives here: only its old bytes
    // die and it remains a member. The removal is merely noted, since an active segment still
    // takes inserts; `active_to_inactive` settles it.
    if (a->lsn != r) a->deferred_replaced_pids.insert(pid);
    a->deferred_replaced_rss += size;
    a->latest_replacement_lsn = std::max(a->latest_replacement_lsn, r);
    a->latest_replacement_end = std::max(a->latest_replacement_end, end);
  } else if (auto* i = std::get_if<SegInactive>(&v)) {
    if (i->lsn > r) fatal("assertion failed: *lsn <= replacement_lsn");
    if (i->lsn != r) {
      // A page taken out here is no longer offered for relocation when the segment starts to
      // drain.
      i->pids.erase(pid);
      i->replaced_pids += 1;
    }
    // `rss` is unsigned, so subtracting more than it holds would wrap to a huge value and the
    // segment would never look sparse.
    if (size > i->rss) fatal("attempt to subtract with overflow");
    i->rss -= size;
    i->latest_replacement_lsn = std::max(i->latest_replacement_lsn, r);
    i->latest_replacement_end = std::max(i->latest_replacement_end, end);
  } else {
    auto& d = std::get<SegDraining>(v);
    if (d.lsn > r) fatal("assertion failed: *lsn <= replacement_lsn");
    // A draining segment has given its page ids away and keeps only counts. It is empty once
    // `replaced_pids` reaches `max_pids`, so a page must be counted here only once.
    if (d.lsn != r) d.replaced_pids += 1;
    d.latest_replacement_lsn = std::max(d.latest_replacement_lsn, r);
    d.latest_replacement_end = std::max(d.latest_replacement_end, end);
  }
}

Result<void> Segment::remove_blob(Lsn blob, const Inner& config) {
  if (auto* a = std::get_if<SegActive>(&v)) {
    a->deferred_rm_blob.insert(blob);
    return {};
  }
  if (is_free()) fatal("remove_blob called on a Free Segment");
  if (tracing())
    seg_log()->trace(
        "directly removing blob {} that was referred-to in a segment that has already been "
        "marked as Inactive or Draining.",
        blob);
  return remove_blob_file(blob, config);
}

// `lsn` names another segment, one already emptied, whose release has to wait until this one is
// deactivated.
void Segment::defer_free_lsn(Lsn lsn) {
  auto* a = std::get_if<SegActive>(&v);
  if (a == nullptr) fatal("called defer_free_lsn on segment " + debug());
  a->can_free_upon_deactivation.insert(lsn);
}

// Settles what was deferred while the segment was active and returns the lsns of the segments that
// waited for this moment; the caller has to free those. The state changes only after the blob
// files are removed, so a failed removal leaves the segment Active.
Result<std::unordered_set<Lsn>> Segment::active_to_inactive(Lsn lsn, const Inner& config) {
  auto* a = std::get_if<SegActive>(&v);
  if (tracing() && a != nullptr)
    seg_log()->trace("setting Segment with lsn {} to Inactive", a->lsn);
  if (a == nullptr) fatal("called active_to_inactive on " + debug());
  if (lsn < a->lsn) fatal("assertion failed: lsn >= active.lsn");
  for (Lsn blob : a->deferred_rm_blob) {
    if (tracing())
      seg_log()->trace("removing blob {} while transitioning segment lsn {} to Inactive", blob,
                       a->lsn);
    if (auto r = remove_blob_file(blob, config); !r) return std::move(r).error();
  }
  if (a->deferred_replaced_rss > a->rss) fatal("attempt to subtract with overflow");
  SegInactive i;
  i.lsn = a->lsn;
  // With 900 bytes written and 300 of them replaced, 600 live bytes remain.
  i.rss = a->rss - a->deferred_replaced_rss;
  // The count must be taken before `pids` is moved out below. Pages {1, 2, 3} with 2 replaced give
  // `max_pids` 3, `replaced_pids` 1 and the remaining members {1, 3}.
  i.max_pids = a->pids.size();
  i.replaced_pids = a->deferred_replaced_pids.size();
  i.pids = std::move(a->pids);
  a->deferred_replaced_pids.for_each([&](PageId p) { i.pids.erase(p); });
  i.latest_replacement_lsn = a->latest_replacement_lsn;
  i.latest_replacement_end = a->latest_replacement_end;
  // Moved out first, because assigning to `v` destroys the object behind `a`.
  auto freed = std::move(a->can_free_upon_deactivation);
  v = std::move(i);
  return freed;
}

// Hands the pages that are still live to the caller, who enters them in the `ToCleanMap`; the
// segment keeps only the counts that show when it is empty.
std::set<PageId> Segment::inactive_to_draining(Lsn lsn) {
  auto* i = std::get_if<SegInactive>(&v);
  if (tracing() && i != nullptr)
    seg_log()->trace("setting Segment with lsn {} to Draining", i->lsn);
  if (i == nullptr) fatal("called inactive_to_draining on " + debug());
  if (lsn < i->lsn) fatal("assertion failed: lsn >= inactive.lsn");
  SegDraining d{i->lsn, i->max_pids, i->replaced_pids, i->latest_replacement_lsn,
                i->latest_replacement_end};
  // Copied before `v` is overwritten, which destroys the set behind `i`.
  const std::vector<PageId> sorted = i->pids.sorted();
  v = d;
  return std::set<PageId>(sorted.begin(), sorted.end());
}

void Segment::draining_to_free(Lsn lsn) {
  auto* d = std::get_if<SegDraining>(&v);
  if (tracing() && d != nullptr) seg_log()->trace("setting Segment with lsn {} to Free", d->lsn);
  if (d == nullptr) fatal("called draining_to_free on " + debug());
  if (lsn < d->lsn) fatal("assertion failed: lsn >= old_lsn");
  // The old lsn is kept so that `free_segment` can find this segment's entry in `ordering_` and
  // erase it.
  v = SegFree{d->lsn};
}

void ToCleanMap::add_pids(LogOffset start, std::set<PageId> pids) {
  std::lock_guard lk(mu_);
  // A segment is entered once per draining; a second entry would mean that its earlier use was
  // never cleared by `remove_pids`.
  if (!map_.emplace(start, std::move(pids)).second) fatal("assertion failed: prev.is_none()");
}

void ToCleanMap::remove_pids(LogOffset start) {
  std::lock_guard lk(mu_);
  // Erasing an absent start does nothing, which `free_segment` relies on for segments that never
  // drained.
  map_.erase(start);
}

// Works through the map's first segment until its set is used up. Each page is handed out once and
// not put back here.
std::optional<std::pair<PageId, LogOffset>> ToCleanMap::pick_page_to_relocate() {
  std::lock_guard lk(mu_);
  if (map_.empty()) return std::nullopt;
  auto it = map_.begin();
  // A used-up entry is dropped and nothing is returned, even if other segments are waiting; the
  // next call gets to those.
  if (it->second.empty()) {
    map_.erase(it);
    return std::nullopt;
  }
  PageId pid = *it->second.begin();
  it->second.erase(it->second.begin());
  return std::pair{pid, it->first};
}

bool ToCleanMap::empty() const {
  std::lock_guard lk(mu_);
  return map_.empty();
}

// Rounds down to the base of the segment: with segments of 1000 bytes, lsn 2500 gives 2000.
Lsn SA::segment_lsn(Lsn lsn) const { return lsn - lsn % static_cast<Lsn>(seg_size()); }

void SA::grow_to(std::size_t index) {
  // Added entries start out Free, as `next` needs for a segment at the new tip.
  if (segments_.size() <= index) segments_.resize(index + 1);
}

// Assigns a place in the file to the log segment that starts at `lsn`, reusing a free one before
// the file grows.
Result<LogOffset> SA::next(Lsn lsn) {
  if (lsn % static_cast<Lsn>(seg_size()) != 0)
    fatal("assertion failed: `(left == right)`: unaligned Lsn provided to next!");
  if (tracing()) seg_log()->trace("evaluating free list {} in SA::next", set_debug(free_list_));
  LogOffset lid;
  if (!free_list_.empty()) {
    // Taking the lowest free offset leaves free space towards the end of the file, where
    // `free_segment` can cut it off.
    lid = *free_list_.begin();
    free_list_.erase(free_list_.begin());
  } else {
    lid = tip_;
    tip_ += seg_size();
    if (tracing()) seg_log()->trace("advancing file tip from {} to {}", lid, tip_);
  }
  grow_to(lid / seg_size());
  segments_[lid / seg_size()].free_to_active(lsn);
  ordering_[lsn] = lid;
  seg_log()->debug("segment accountant returning offset: {} for lsn {} on deck: {}", lid, lsn,
                   set_debug(free_list_));
  // Lsns advance with each segment while offsets are reused, so an offset cannot overtake its lsn.
  // The range test comes first, because a larger offset would turn negative in the signed cast.
  if (lid > static_cast<LogOffset>(INT64_MAX) || lsn < static_cast<Lsn>(lid))
    fatal("lsn " + std::to_string(lsn) + " should always be greater than or equal to lid " +
          std::to_string(lid));
  return lid;
}

Result<void> SA::free_segment(LogOffset start) {
  seg_log()->debug("freeing segment {}", start);
  if (tracing()) seg_log()->trace("free list before free {}", set_debug(free_list_));
  // Its pages need no relocation any more, and a leftover entry would make the next `add_pids` for
  // this offset fail.
  to_clean_->remove_pids(start);
  std::size_t idx = start / seg_size();
  grow_to(idx);
  if (start >= tip_)
    fatal("freed a segment at " + std::to_string(start) + " above our current file tip " +
          std::to_string(tip_) + ", please report this bug!");
  if (!segments_[idx].is_free()) fatal("assertion failed: self.segments[idx].is_free()");
  if (free_list_.count(start) != 0) fatal("double-free of a segment occurred");
  free_list_.insert(start);
  // A segment not used since startup has no previous lsn and therefore no entry to remove.
  if (auto prev = std::get<SegFree>(segments_[idx].v).previous_lsn) {
    if (tracing()) seg_log()->trace("removing segment {} with lsn {} from ordering", start, *prev);
    ordering_.erase(*prev);
  }
  // Free segments at the end of the file are cut off, but one free segment always stays listed.
  while (tip_ != 0 && free_list_.size() > 1) {
    // With segments of 100 bytes, a tip of 500 and the free list {100, 300, 400}, this cuts off
    // 400 and then 300; the tip ends at 300 and 100 stays listed.
    LogOffset last = tip_ - seg_size();
    if (free_list_.count(last) == 0) break;
    free_list_.erase(last);
    if (last % seg_size() != 0)
      fatal("assertion failed: `(left == right)`: new length must be io-buf-len aligned");
    tip_ = last;
    // Cut off here, with the accountant's mutex held: a truncation queued on the I/O pool could
    // wait behind writes that themselves wait for this mutex, with no worker left to run it.
    seg_log()->debug("truncating file to length {}", last);
    Result<void> r = io::set_len(*config_.file, last);
    // The sync makes the shorter length durable; a temporary store does without it.
    if (r && !config_->temporary) r = io::sync_all(*config_.file);
    if (!r) {
      seg_log()->error("failed to shrink file: {}", r.error().debug());
      return r;
    }
  }
  return {};
}

// Rebuilds the accounts from a recovered snapshot. The order matters: live fragments must be
// recorded before the untouched segments can be told apart as free, and `ordering_` is filled last
// from what remains in use.
Result<std::unique_ptr<SA>> SA::initialize(RunningConfig config, const Snapshot& snapshot,
                                           std::shared_ptr<ToCleanMap> to_clean) {
  auto sa = std::make_unique<SA>(std::move(config), std::move(to_clean));
  const std::uint64_t z = sa->seg_size();
  auto file_len = io::len(*sa->config_.file);
  if (!file_len) return std::move(file_len).error();
  // Rounds up so that a partly written last segment counts: 2500 bytes in segments of 1000 make 3.
  std::size_t n = (*file_len + z - 1) / z;
  sa->segments_.resize(n);

  if (snapshot.active_segment) {
    LogOffset t = *snapshot.active_segment;
    std::size_t i = t / z;
    // The active segment may begin exactly at the end of the file, before any of its bytes exist
    // there. A start beyond that cannot fit the file.
    if (i == n) sa->segments_.emplace_back();
    if (i > n) {
      seg_log()->error("failed to properly initialize segments, suspected disk corruption");
      return Error::corruption();
    }
    Lsn s = sa->segment_lsn(snapshot.stable_lsn.value_or(0));
    if (tracing()) seg_log()->trace("setting segment for tip_lid {} to stable_lsn {}", t, s);
    if (sa->segments_[i].is_free()) {
      if (tracing()) seg_log()->trace("(snapshot) recovering segment with base lsn {}", s);
      sa->segments_[i].free_to_active(s);
    }
  }

  // Charges one fragment to the segment it lies in. The first fragment met fixes the base lsn of a
  // segment that is still free, and later ones must agree with it.
  auto record = [&](PageId pid, const PageEntry& e) -> Result<void> {
    LogOffset o = e.pointer.lid();
    std::size_t index = o / z;
    if (tracing())
      seg_log()->trace("adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery",
                       e.lsn, o, e.size, pid, index);
    // A fragment beyond the file cannot be accounted for: the snapshot and "db" disagree.
    if (index >= sa->segments_.size()) return Error::corruption(e.pointer);
    Lsn b = sa->segment_lsn(e.lsn);
    if (sa->segments_[index].is_free()) {
      if (tracing()) seg_log()->trace("(snapshot) recovering segment with base lsn {}", b);
      sa->segments_[index].free_to_active(b);
    }
    // Another lsn for the same segment: the snapshot names a use of it that the log no longer
    // holds. Only damaged files get here.
    const auto* active = std::get_if<SegActive>(&sa->segments_[index].v);
    if (active == nullptr || active->lsn != b) {
      seg_log()->error("pid {} at lsn {} lies in segment {}, which holds {}", pid, e.lsn, index,
                       sa->segments_[index].debug());
      return Error::corruption(e.pointer);
    }
    sa->segments_[index].insert_pid(pid, b, e.size);
    return {};
  };
  // The position in the page table is the page id.
  for (PageId p = 0; p < snapshot.pt.size(); ++p) {
    const PageState& st = snapshot.pt[p];
    if (auto* present = std::get_if<PagePresent>(&st)) {
      if (auto r = record(p, present->base); !r) return std::move(r).error();
      for (const auto& f : present->frags)
        if (auto r = record(p, f); !r) return std::move(r).error();
    } else if (auto* freed = std::get_if<PageFree>(&st)) {
      // A freed page is accounted for as well: the message that records the free must not be
      // overwritten while it is the page's latest state.
      if (auto r = record(p, PageEntry{freed->lsn, freed->pointer, 32}); !r)
        return std::move(r).error();
    } else {
      // No message describes this page; the snapshot is not one the log can start from.
      return Error::corruption();
    }
  }

  // The free segments are only collected here, because `free_segment` refuses a start at or above
  // `tip_` and may lower it; the tip has to cover the whole file first.
  std::vector<LogOffset> free_starts;
  for (std::size_t idx = 0; idx < sa->segments_.size(); ++idx) {
    LogOffset start = idx * z;
    if (start >= sa->tip_) {
      sa->tip_ = start + z;
      if (tracing()) seg_log()->trace("raised self.tip to {} during SA initialization", sa->tip_);
    }
    if (sa->segments_[idx].is_free()) free_starts.push_back(start);
  }
  // Ascending order keeps each start below the tip, as the tail cannot be cut before its last
  // segment has been freed.
  for (LogOffset start : free_starts) {
    if (auto r = sa->free_segment(start); !r) return std::move(r).error();
  }
  // Zeroed after the frees: a segment the tail truncation already cut off would otherwise be
  // written back onto the end of the file.
  std::vector<std::uint8_t> zeros(z, 0);
  for (LogOffset start : free_starts) {
    if (start >= sa->tip_) continue;
    if (auto r = io::pwrite_all(*sa->config_.file, zeros, start); !r) return std::move(r).error();
  }
  if (tracing()) seg_log()->trace("initialized self.segments to {}", segments_debug(sa->segments_));
  // Free segments are left out: `ordering_` leads from the base lsn of a used segment to its file
  // offset.
  for (std::size_t idx = 0; idx < sa->segments_.size(); ++idx)
    if (!sa->segments_[idx].is_free()) sa->ordering_[sa->segments_[idx].lsn()] = idx * z;
  if (tracing()) seg_log()->trace("initialized self.ordering to {}", ordering_debug(sa->ordering_));
  if (!sa->free_list_.empty() && sa->tip_ <= *sa->free_list_.rbegin())
    fatal("expected recovered tip " + std::to_string(sa->tip_) +
          " to be above max item in recovered free list " + set_debug(sa->free_list_));
  seg_log()->debug("SA starting with tip {} stable {} free {}", sa->tip_, sa->max_stabilized_lsn_,
                   set_debug(sa->free_list_));
  return sa;
}

// Records a new message for the page. Its segment must still be Active under the lsn the message
// was written with; otherwise live bytes would be charged to the wrong use of that space.
void SA::mark_link(PageId pid, const CacheInfo& c) {
  if (tracing()) seg_log()->trace("mark_link pid {} at cache info {}", pid, c.debug());
  std::size_t index = c.pointer.lid() / seg_size();
  grow_to(index);
  Lsn l = segment_lsn(c.lsn);
  Lsn actual = segments_[index].lsn();
  if (actual != l)
    fatal("assertion failed: `(left == right)`: segment somehow got reused by the time a link "
          "was marked on it. expected lsn: " +
          std::to_string(l) + " actual: " + std::to_string(actual));
  segments_[index].insert_pid(pid, l, c.log_size);
}

// Records the page's new fragment and retires the old ones, which may be spread over several
// segments. Each segment that loses bytes is then checked for draining or release.
Result<void> SA::mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old,
                              const CacheInfo& info) {
  // The new fragment goes first, so that the page stays accounted for while the old ones are
  // retired.
  mark_link(pid, info);
  Lsn r = segment_lsn(lsn);
  if (tracing())
    seg_log()->trace("mark_replace pid {} from cache infos {} to cache info {} with lsn {}", pid,
                     infos_debug(old), info.debug(), r);
  std::size_t k = info.pointer.lid() / seg_size();
  grow_to(k);
  // Bytes per segment index, in increasing index order. A page has few fragments, so a sorted
  // vector beats a tree that allocates a node per segment on every replacement.
  std::vector<std::pair<std::size_t, std::uint64_t>> totals;
  // Merging leads to one `remove_pid` per segment, which the page counts need: two fragments of 40
  // and 60 bytes in one segment must arrive as a single removal of 100, or the page would count as
  // two replaced pages.
  totals.reserve(old.size());
  for (const auto& e : old) {
    std::size_t j = e.pointer.lid() / seg_size();
    grow_to(j);
    auto at = std::lower_bound(totals.begin(), totals.end(), j,
                               [](const auto& t, std::size_t idx) { return t.first < idx; });
    if (at != totals.end() && at->first == j)
      at->second += e.log_size;
    else
      totals.insert(at, {j, e.log_size});
  }
  // The last byte of the replacing message: once the log is durable and stamped over it, the
  // old fragments are needed by no recovery.
  const Lsn last_byte = info.lsn + static_cast<Lsn>(std::max<std::uint64_t>(info.log_size, 1)) - 1;
  // The first error is kept and the loop goes on, so that the remaining segments still get their
  // removals.
  std::optional<Error> first;
  for (const auto& [j, total] : totals) {
    if (tracing())
      seg_log()->trace("removing pid {} at lsn {} from segment {}", pid, r, segments_[j].debug());
    segments_[j].remove_pid(pid, r, total, last_byte);
    if (auto rr = possibly_clean_or_free_segment(j, info.lsn); !rr && !first) first = rr.error();
  }
  // The superseded blobs go once this write is durable (`take_superseded_blobs`). A relocated
  // page may re-log the pointer of the blob it stands on; that file is still the page's.
  const std::optional<Lsn> kept =
      info.pointer.is_blob() ? std::optional<Lsn>(info.pointer.blob().second) : std::nullopt;
  // Keyed by the last byte of the superseding message: the log is durable over all of it then.
  for (const auto& e : old) {
    if (!e.pointer.is_blob() || e.pointer.blob().second == kept) continue;
    if (tracing())
      seg_log()->trace("blob {} superseded by lsn {}", e.pointer.debug(), info.lsn);
    superseded_blobs_.emplace(last_byte, e.pointer.blob().second);
  }
  if (first) return std::move(*first);
  return {};
}

std::vector<Lsn> SA::take_superseded_blobs(Lsn stable) {
  std::vector<Lsn> out;
  // The bound is inclusive: a blob whose superseding message ends exactly at `stable` is due.
  // Entries leave the map here, so each is returned once and the caller has to see to the files.
  auto end = superseded_blobs_.upper_bound(stable);
  for (auto it = superseded_blobs_.begin(); it != end; ++it) out.push_back(it->second);
  superseded_blobs_.erase(superseded_blobs_.begin(), end);
  return out;
}

// Starts draining an inactive segment that has become sparse and frees a draining one that is
// empty, unless the replacements that emptied it are not yet durable.
Result<void> SA::possibly_clean_or_free_segment(std::size_t index, Lsn lsn) {
  LogOffset start = index * seg_size();
  Segment& seg = segments_[index];
  if (auto* i = std::get_if<SegInactive>(&seg.v)) {
    // Integer division makes the limit just under 51 percent: of 1000 bytes, 509 live ones give 50
    // and drain, while 510 give 51 and do not.
    if (i->rss * 100 / seg_size() <= 50) {
      if (tracing())
        seg_log()->trace("SA inserting {} into to_clean from possibly_clean_or_free_segment",
                         start);
      to_clean_->add_pids(start, seg.inactive_to_draining(lsn));
    }
  }
  // Read now, because the segment has no lsn once it is Free.
  Lsn s = seg.lsn();
  // A segment that turned Draining just above is tested too, so one without live pages is freed in
  // the same call.
  auto* d = std::get_if<SegDraining>(&seg.v);
  if (d == nullptr || d->replaced_pids != d->max_pids) return {};
  // Both values are copied out because `draining_to_free` destroys the state behind `d`.
  Lsn q = d->latest_replacement_lsn;
  Lsn q_end = d->latest_replacement_end;
  seg.draining_to_free(lsn);
  // No entry for q means that the segment with the replacements has itself been freed since, so
  // there is nothing left to wait for.
  if (auto it = ordering_.find(q); it != ordering_.end()) {
    Segment& holder = segments_[it->second / seg_size()];
    // A draining segment was deactivated, so it lies wholly below the segment of the
    // header-stable lsn, where recovery takes a missing segment for a freed one. Once a durable
    // header also covers the replacements that emptied it, recovery replays them whatever
    // becomes of this segment; the segment holding them need not be deactivated first.
    const bool stamped = q_end >= 0 && q_end <= header_stable_lsn_;
    if (holder.is_active() && !stamped) {
      // The replacements that emptied this segment are not durable yet; reusing it now could
      // lose the only durable copy of those pages.
      if (tracing())
        seg_log()->trace("deferring free of segment {} in possibly_clean_or_free_segment", start);
      // The segment is already in state Free but not on the free list, so `next` cannot hand it
      // out. Its `ordering_` entry stays, and the later release finds the offset through `s`.
      holder.defer_free_lsn(s);
      // Registers a second way out: the release happens at the holder's deactivation or when the
      // durable header reaches `q_end`, whichever comes first.
      if (q_end >= 0) frees_awaiting_stamp_.emplace(q_end, std::make_pair(s, q));
      return {};
    }
    if (!holder.is_active() && q > max_stabilized_lsn_)
      fatal("assertion failed: replacement_lsn <= self.max_stabilized_lsn");
  }
  return free_segment(start);
}

// Called as the durable end of the log advances. It first releases emptied segments whose
// replacements are now covered, then deactivates the segments that lie wholly below `stable`.
Result<void> SA::stabilize(Lsn stable) {
  auto z = static_cast<Lsn>(seg_size());
  // The maximum keeps a late call with a smaller lsn from moving the mark back.
  header_stable_lsn_ = std::max(header_stable_lsn_, stable);
  // Emptied segments whose replacements the stamp now covers go back to the free list, unless
  // the deactivation of the segment holding those replacements already returned them.
  for (auto it = frees_awaiting_stamp_.begin();
       it != frees_awaiting_stamp_.end() && it->first <= header_stable_lsn_;) {
    const auto [s, q] = it->second;
    it = frees_awaiting_stamp_.erase(it);
    auto holder_at = ordering_.find(q);
    // A holder that is gone from `ordering_` has been freed, hence deactivated before, and that
    // returned its waiting segments.
    if (holder_at == ordering_.end()) continue;
    auto* holder = std::get_if<SegActive>(&segments_[holder_at->second / seg_size()].v);
    // Removing `s` from the holder also prevents its later deactivation from freeing the same
    // segment twice.
    if (holder == nullptr || holder->can_free_upon_deactivation.erase(s) == 0) continue;
    auto freed_at = ordering_.find(s);
    if (freed_at == ordering_.end()) fatal("no entry found for key");
    if (tracing())
      seg_log()->trace("freeing segment {} of lsn {}: its replacements up to {} are stamped durable",
                       freed_at->second, s, header_stable_lsn_);
    if (auto r = free_segment(freed_at->second); !r) return r;
  }
  // The base of the last segment wholly below `stable`: with segments of 1000 bytes, 3500 gives
  // 2000, and the segment at 3000 stays active. A value of 500 gives -1000, so nothing is
  // deactivated.
  Lsn n = (stable / z - 1) * z;
  if (tracing())
    seg_log()->trace("stabilize({}), normalized: {}, last: {}", stable, n, max_stabilized_lsn_);
  if (max_stabilized_lsn_ >= n) {
    if (tracing())
      seg_log()->trace("expected stabilization lsn {} to be greater than the previous value of {}",
                       n, max_stabilized_lsn_);
    return {};
  }
  // Collected in advance, because the frees below erase entries from `ordering_` and could
  // invalidate an iterator.
  std::vector<Lsn> due;
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= n;
       ++it)
    due.push_back(it->first);
  // Must be raised before the loop: `possibly_clean_or_free_segment` checks the lsns of
  // deactivated holders against it.
  max_stabilized_lsn_ = n;
  for (Lsn l : due) {
    LogOffset start = ordering_.at(l);
    std::size_t index = start / seg_size();
    grow_to(index);
    if (tracing())
      seg_log()->trace("deactivating segment with lid {} lsn {}: {}", start, l,
                       segments_[index].debug());
    if (segments_[index].is_active()) {
      auto freed = segments_[index].active_to_inactive(l, config_.inner.inner());
      if (!freed) return std::move(freed).error();
      // These segments were emptied by replacements in the segment just deactivated, which are
      // durable now, so they can be reused.
      for (Lsn f : *freed) {
        auto it = ordering_.find(f);
        if (it == ordering_.end()) fatal("no entry found for key");
        if (it->second == start) fatal("assertion failed: `(left != right)`");
        if (auto r = free_segment(it->second); !r) return r;
      }
    }
    // Deactivation has just settled the live bytes, so the segment may already be sparse enough to
    // drain or even empty.
    if (auto r = possibly_clean_or_free_segment(index, l); !r) return r;
    std::size_t frees = 0, inactives = 0;
    std::optional<std::size_t> highest_inactive;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].is_free()) ++frees;
      if (segments_[i].is_inactive()) {
        ++inactives;
        highest_inactive = i;
      }
    }
    // When about half of the segments are free, the inactive one at the highest offset is drained
    // however full it is, which helps to shorten the file. With 6 inactive segments, 7 free ones
    // give 700 / 14 = 50 and trigger it; 6 give 600 / 13 = 46 and do not.
    if (inactives >= 6 && frees * 100 / (frees + inactives + 1) >= 50) {
      std::size_t h = *highest_inactive;
      to_clean_->add_pids(h * seg_size(), segments_[h].inactive_to_draining(l));
    }
  }
  return {};
}

// Plays a chain of queued operations into the accounts. The nodes are only read here; releasing
// them remains with the caller.
Result<void> SA::apply_chain(const DeferredSaOp* chain) {
  // Every operation is applied even after one failed: a live fragment left unrecorded would let
  // its segment be freed and overwritten.
  std::optional<Error> first;
  for (const DeferredSaOp* op = chain; op != nullptr; op = op->next) {
    if (op->kind == DeferredSaOp::Kind::MarkLink) {
      // A plain link retires nothing and returns no error; a mismatch with its segment is fatal
      // inside `mark_link`.
      mark_link(op->pid, op->info);
    } else if (auto r = mark_replace(op->pid, op->lsn, op->old_infos, op->info); !r && !first) {
      first = std::move(r).error();
    }
  }
  if (first) return std::move(*first);
  return {};
}

}  // namespace vesk
