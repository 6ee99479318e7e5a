// The page LRU: decides which resident pages leave memory so that the page cache stays within
// its byte budget (`cache_capacity`). The page cache reports every access of a page with the
// page's logged size and pages out the ids that `accessed` returns; those pages stay readable
// from the log.
//
// Built for many concurrent readers: a page id belongs to shard pid % 256; recording an access is
// one atomic increment and one store into the shard's current block of 64 slots. A thread that
// retires a full block tries the shard's lock once and, when it gets it, applies every retired
// block to the shard's recency list; nobody ever waits for that lock. The recency order therefore
// lags the accesses by up to 63 per shard, and the returned list never reflects the caller's own
// access. Sizes count as the smallest power of two not below them.
//
// Thread safety: `accessed` is safe from any number of threads at once; each caller holds an
// epoch pin, through which retired blocks are released (a late writer may still touch a block
// just after it was retired).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "fastlock.hpp"
#include "lib.hpp"

namespace vesk {

class Lru {
 public:
  static constexpr std::size_t kShards = 256;
  static constexpr std::size_t kBlockSlots = 64;

  // Every shard gets cache_capacity / 256 bytes. A capacity below 256 stops the process.
  explicit Lru(std::uint64_t cache_capacity);
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;
  // Accesses still queued in blocks are discarded unapplied.
  ~Lru();

  // Records one access of `pid` with `size` bytes; returns the pages to page out, in the order
  // they were evicted (all of the caller's shard; an id may appear twice).
  std::vector<PageId> accessed(PageId pid, std::uint64_t size, const EpochGuard& guard);

 private:
  struct AccessBlock;
  struct Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace vesk
