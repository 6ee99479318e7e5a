// The log's IO buffers and their write-out.
//
// Exactly one `IoBuf` is current at a time; writers claim byte ranges in it without locks
// (reservation.hpp). Sealing closes it and installs its successor: right behind it in the same
// segment, or at the start of a fresh segment handed out by the segment accountant. A sealed
// buffer is written to "db" by a job on the I/O pool once its last writer has left; the job
// syncs, records the written range, advances the stable lsn across gap-free ranges, wakes
// waiters and lets the segment accountant catch up on its deferred reports.
//
// The first background failure (a write, a sync, a roll to a new segment) is parked in the
// store's global error slot; from then on every claim, durability wait and flush returns it.
//
// Thread safety: all functions are safe from any thread; callers of `current_iobuf`,
// `maybe_seal` and the claim path hold an epoch pin, because a replaced buffer is released
// through the epoch layer. Lock order: the intervals mutex and the accountant mutex are never
// held together; the accountant mutex comes before the to-clean map's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "config.hpp"
#include "lib.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/header.hpp"
#include "pagecache/page_state.hpp"
#include "pagecache/segment.hpp"

namespace vesk {

// One segment's bytes in memory: segment_size bytes aligned to 8192, shared by every buffer of
// the segment.
class Block {
 public:
  explicit Block(std::uint64_t len);
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block();
  std::uint8_t* data() const { return data_; }
  std::uint64_t len() const { return len_; }

 private:
  std::uint8_t* data_;
  std::uint64_t len_;
};

struct alignas(128) IoBuf {
  std::atomic<header::Header> header{0};
  // Keeps the claim word alone on its cache line.
  alignas(128) std::shared_ptr<Block> block;
  std::uint64_t base = 0;       // first byte of this buffer within the block
  LogOffset lid = 0;            // file offset of that byte
  Lsn lsn = 0;                  // log position of that byte
  std::uint64_t capacity = 0;   // bytes from base to the block's end
  Lsn stamped_max_stable_lsn = -1;  // written in the segment header this buffer starts; -1: none

  std::uint8_t* bytes() const { return block->data() + base; }
};

struct Intervals {
  // Written and synced ranges (inclusive) not yet joined to the stable prefix, in descending
  // order, so the lowest is last.
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges;
  Lsn stable_lsn = -1;
};

class IoBufs {
 public:
  IoBufs(RunningConfig config, std::unique_ptr<SA> sa, std::shared_ptr<ToCleanMap> to_clean,
         std::shared_ptr<IoBuf> first, Lsn lsn);
  IoBufs(const IoBufs&) = delete;
  IoBufs& operator=(const IoBufs&) = delete;
  // Detaches and releases the current buffer; operations still deferred are dropped unapplied.
  ~IoBufs();

  RunningConfig config;

  std::mutex intervals_mu;
  Intervals intervals;            // guarded by intervals_mu
  std::condition_variable interval_cond;

  std::mutex sa_mu;
  std::unique_ptr<SA> sa;         // guarded by sa_mu

  std::atomic<Lsn> stable_lsn;    // copy of intervals.stable_lsn, written under intervals_mu
  std::atomic<Lsn> highest_reserved_lsn;
  std::shared_ptr<std::atomic<Lsn>> max_header_stable_lsn;
  // Superseded blob files kept for the next blob writes. Shared with the removals deferred past
  // the epoch, which may run after the store is gone.
  std::shared_ptr<SpareBlobs> spare_blobs = std::make_shared<SpareBlobs>();
  std::shared_ptr<ToCleanMap> to_clean;
  DeferredSaOps deferred_sa_ops;

  // A new reference to the current buffer. Pins itself for the read.
  std::shared_ptr<IoBuf> current() const;
  // The current buffer without a new reference: valid while `guard` stays pinned (a replaced
  // buffer's box is released through the epoch layer).
  const std::shared_ptr<IoBuf>& current_pinned(const EpochGuard& guard) const;
  // Publishes a successor; the old box is released through `guard`.
  void replace_current(std::shared_ptr<IoBuf> next, const EpochGuard& guard);

  // "IoBufs { buf: 0x... }"
  std::string debug() const;

  // Wakes every durability waiter after a failure was parked (takes and releases the intervals
  // mutex first so that no waiter misses it).
  void wake_waiters();

 private:
  std::atomic<std::shared_ptr<IoBuf>*> buf_;
};

// Starts the buffers where recovery says the log continues.
Result<std::shared_ptr<IoBufs>> iobufs_start(RunningConfig config, const Snapshot& snapshot);

// Seals `iobuf` if `header` (the word the caller last read from it) is still current, installs
// its successor and, when no writer is inside, queues its write. A lost race does nothing.
Result<void> maybe_seal(const std::shared_ptr<IoBufs>& iobufs, const std::shared_ptr<IoBuf>& iobuf,
                        header::Header header, bool force_roll);
// Seals the current buffer when it holds claimed bytes; returns how many (0: nothing sealed).
Result<std::uint64_t> roll_iobuf(const std::shared_ptr<IoBufs>& iobufs);
// Stamps a segment header into bytes 0-19 of a buffer that starts a segment and is not yet
// published.
void write_segment_header(IoBuf& buf, Lsn lsn, Lsn max_stable_lsn);

// A writer leaves a buffer; the last writer of a sealed buffer queues its write.
Result<void> exit_reservation(const std::shared_ptr<IoBufs>& iobufs,
                              const std::shared_ptr<IoBuf>& iobuf);
// Writes a sealed buffer (with a maxed buffer's segment tail) and does its bookkeeping. Run only
// by the write jobs; exposed for tests.
Result<void> write_to_log(const std::shared_ptr<IoBufs>& iobufs, const std::shared_ptr<IoBuf>& iobuf);
// Records a written range starting at `lsn` and advances the stable lsn over gap-free ranges.
void mark_interval(IoBufs& iobufs, Lsn lsn, std::uint64_t len);
// Removes the given superseded blobs (taken from the accountant, `take_superseded_blobs`) once no
// thread pinned now can still read them. Must not be called with a lock held that deferred work
// may take (it runs due deferred work on this thread).
void remove_blobs_when_unpinned(IoBufs& iobufs, const std::vector<Lsn>& superseded,
                                const EpochGuard& guard);

// Waits until the log is durable up to `lsn`, sealing the current buffer when it holds that
// position. Returns by how much the stable lsn advanced during the call. With `partial`, returns
// as soon as the byte at `lsn` lies in a written range (its last byte excluded), even when a
// lower range is still missing.
Result<std::uint64_t> make_stable(const std::shared_ptr<IoBufs>& iobufs, Lsn lsn, bool partial);
// Makes everything claimed so far durable.
Result<std::uint64_t> iobufs_flush(const std::shared_ptr<IoBufs>& iobufs);
// The flush done when the log is released: nothing after a background failure; otherwise a
// flush (a failure is logged) and a sync of "db" unless the store is temporary.
void iobufs_drop(const std::shared_ptr<IoBufs>& iobufs);

void bump_atomic_header_lsn(std::atomic<Lsn>& shared, Lsn value);

// The page cache's report of a replaced page: applied at once with every deferred report when
// the accountant's mutex is free, else deferred. Never waits for the mutex.
Result<void> sa_mark_replace_or_defer(const std::shared_ptr<IoBufs>& iobufs, PageId pid, Lsn lsn,
                                      const std::vector<CacheInfo>& old, const CacheInfo& info,
                                      const EpochGuard& guard);
// The page cache's report of a linked fragment: always deferred.
void sa_defer_mark_link(IoBufs& iobufs, PageId pid, const CacheInfo& info);

}  // namespace vesk
