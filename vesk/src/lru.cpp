#include "lru.hpp"

#include <bit>
#include <limits>
#include <thread>

namespace vesk {

namespace {

constexpr std::uint64_t kIdxMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// 2^e is the smallest power of two not below `size`; 0 and 1 give 0.
std::uint64_t size_exponent(std::uint64_t size) {
  if (size <= 1) return 0;
  return static_cast<std::uint64_t>(std::bit_width(size - 1));
}

struct Entry {
  bool linked = false;
  std::uint64_t prev = kNone;  // towards the head (more recent)
  std::uint64_t next = kNone;  // towards the tail (less recent)
  std::uint64_t size = 0;      // 0 while not in the list
};

// The recency list lives in the entries themselves: links are in-shard indexes, so a shard's
// bookkeeping is one growable vector and needs no allocation per page.
struct ShardState {
  explicit ShardState(std::uint64_t cap) : capacity(cap) {}

  std::vector<Entry> entries;
  std::uint64_t head = kNone;
  std::uint64_t tail = kNone;
  std::uint64_t len = 0;
  std::uint64_t capacity;
  std::uint64_t size = 0;

  void unlink(std::uint64_t idx) {
    Entry& e = entries[idx];
    if (e.prev != kNone) entries[e.prev].next = e.next; else head = e.next;
    if (e.next != kNone) entries[e.next].prev = e.prev; else tail = e.prev;
    e.prev = e.next = kNone;
    e.linked = false;
    --len;
  }

  void push_head(std::uint64_t idx) {
    Entry& e = entries[idx];
    e.prev = kNone;
    e.next = head;
    if (head != kNone) entries[head].prev = idx; else tail = idx;
    head = idx;
    e.linked = true;
    ++len;
  }

  void apply(std::uint64_t value, std::uint64_t shard, std::vector<PageId>& out) {
    std::uint64_t idx = value & kIdxMask;
    std::uint64_t exp = value >> 56;
    std::uint64_t sz = exp >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                 : std::uint64_t{1} << exp;
    if (idx >= entries.size()) entries.resize(idx + 1);
    Entry& e = entries[idx];
    size = size - e.size + sz;
    e.size = sz;
    if (e.linked) {
      if (head != idx) {
        unlink(idx);
        push_head(idx);
      }
    } else {
      push_head(idx);
    }
    while (size > capacity && len > 1) {
      std::uint64_t victim = tail;
      unlink(victim);
      size -= entries[victim].size;
      entries[victim].size = 0;
      out.push_back(victim * Lru::kShards + shard);
    }
  }
};

}  // namespace

struct Lru::AccessBlock {
  // Each slot holds the recorded value plus one, so that 0 always means "claimed but not yet
  // written": a small page with a tiny size would otherwise record 0 and its reader would spin
  // on it for ever.
  std::atomic<std::uint64_t> slots[kBlockSlots] = {};
  std::atomic<std::uint64_t> claims{0};
  AccessBlock* next = nullptr;
};

struct Lru::Shard {
  explicit Shard(std::uint64_t cap) : state(cap) {}
  std::atomic<AccessBlock*> current{new AccessBlock()};
  std::atomic<AccessBlock*> retired{nullptr};
  FastLock<ShardState> state;
};

Lru::Lru(std::uint64_t cache_capacity) {
  if (cache_capacity < kShards) fatal("Please configure the cache capacity to be at least 256 bytes");
  shards_.reserve(kShards);
  for (std::size_t i = 0; i < kShards; ++i)
    shards_.push_back(std::make_unique<Shard>(cache_capacity / kShards));
}

Lru::~Lru() {
  for (auto& shard : shards_) {
    delete shard->current.exchange(nullptr);
    AccessBlock* b = shard->retired.exchange(nullptr);
    while (b) {
      AccessBlock* next = b->next;
      delete b;
      b = next;
    }
  }
}

std::vector<PageId> Lru::accessed(PageId pid, std::uint64_t size, const EpochGuard& guard) {
  const std::uint64_t shard_no = pid % kShards;
  Shard& shard = *shards_[shard_no];
  const std::uint64_t value = ((pid / kShards) & kIdxMask) | (size_exponent(size) << 56);

  auto try_claim = [&](AccessBlock* block) {
    std::uint64_t c = block->claims.fetch_add(1, std::memory_order_acq_rel);
    if (c >= kBlockSlots) return false;
    block->slots[c].store(value + 1, std::memory_order_release);
    return true;
  };

  AccessBlock* full = shard.current.load(std::memory_order_acquire);
  if (try_claim(full)) return {};

  bool retired_one = false;
  for (;;) {
    auto* fresh = new AccessBlock();
    AccessBlock* expected = full;
    if (shard.current.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      AccessBlock* head = shard.retired.load(std::memory_order_relaxed);
      do {
        full->next = head;
      } while (!shard.retired.compare_exchange_weak(head, full, std::memory_order_release,
                                                    std::memory_order_relaxed));
      retired_one = true;
    } else {
      delete fresh;  // never published
    }
    AccessBlock* cur = shard.current.load(std::memory_order_acquire);
    if (try_claim(cur)) break;
    full = cur;
  }
  if (!retired_one) return {};

  std::vector<PageId> out;
  auto locked = shard.state.try_lock();
  if (!locked) return out;  // the holder, or the next retirer, applies our block

  AccessBlock* block = shard.retired.exchange(nullptr, std::memory_order_acquire);
  while (block) {
    for (auto& slot : block->slots) {
      std::uint64_t v;
      // The slot's claimant stores right after its claim; wait for that store only.
      while ((v = slot.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
      (*locked)->apply(v - 1, shard_no, out);
    }
    AccessBlock* next = block->next;
    guard.defer_delete(block);
    block = next;
  }
  return out;
}

}  // namespace vesk
