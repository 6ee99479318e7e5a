// The page table: the page cache's index from page id to the current record of that page.
//
// A two-level radix array of atomic slots: 2^19 level-1 slots, each pointing at a level-2 array
// of 2^18 slots created the first time its range is touched, so ids 0 to 2^37 - 1 fit. A slot
// holds a pointer to the page's current record or is empty; once filled it is never emptied
// while the table lives. The low three bits of a stored pointer are a tag field the table never
// sets and masks off before following it.
//
// Thread safety: lookups and inserts are lock-free and never wait. Level arrays live as long as
// the table, so a slot address stays valid for its whole life; records swapped out of a slot by
// a caller's compare-and-swap leave the table's ownership and go through the epoch layer. Every
// caller holds an epoch pin across a traversal and while it uses a record read from a slot. Two
// inserts for one id never race (the caller's allocation lock keeps them apart).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "lib.hpp"

namespace vesk {

inline constexpr unsigned kPageTableFanoutBits = 18;
inline constexpr unsigned kPageTableL1Bits = 19;
inline constexpr unsigned kPageTableMaxBits = kPageTableFanoutBits + kPageTableL1Bits;  // 37
inline constexpr std::uint64_t kPageTableL2Slots = std::uint64_t{1} << kPageTableFanoutBits;
inline constexpr std::uint64_t kPageTableL1Slots = std::uint64_t{1} << kPageTableL1Bits;

template <class Page>
class PageTable {
 public:
  using Slot = std::atomic<std::uintptr_t>;

  PageTable() : l1_(new_level<kPageTableL1Slots>()) {}
  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;
  // Frees every record and array at once: when the table goes nobody else can reach it.
  ~PageTable() { drop_level1(l1_.exchange(nullptr)); }

  static Page* untag(std::uintptr_t v) {
    return v < 8 ? nullptr : reinterpret_cast<Page*>(v & ~std::uintptr_t{7});
  }

  // The slot of an id, creating its level-2 array when needed. Never reads or changes the
  // slot's content. An id of 2^37 or more stops the process.
  Slot& traverse(std::uint64_t pid) {
    if (pid >= (std::uint64_t{1} << kPageTableMaxBits))
      fatal("trying to access key of " + std::to_string(pid) + ", which is higher than 2 ^ " +
            std::to_string(kPageTableMaxBits));
    Slot* l1 = l1_.load(std::memory_order_acquire);
    Slot& l1_slot = l1[pid >> kPageTableFanoutBits];
    std::uintptr_t l2 = l1_slot.load(std::memory_order_acquire);
    if (l2 < 8) {
      Slot* fresh = new_level<kPageTableL2Slots>();
      std::uintptr_t expected = 0;
      if (l1_slot.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(fresh),
                                          std::memory_order_release, std::memory_order_acquire)) {
        l2 = reinterpret_cast<std::uintptr_t>(fresh);
      } else {
        // Another thread installed its array first; ours was never visible.
        free_level(fresh);
        l2 = expected;
      }
    }
    Slot* level2 = reinterpret_cast<Slot*>(l2 & ~std::uintptr_t{7});
    return level2[pid & (kPageTableL2Slots - 1)];
  }

  // Moves `page` into a new cell and installs it in the id's empty slot. Returns the slot and the
  // installed pointer (the expected value of the caller's next compare-and-swap). An occupied
  // slot stops the process.
  std::pair<Slot*, Page*> insert(std::uint64_t pid, Page page) {
    Slot& slot = traverse(pid);
    Page* cell = new Page(std::move(page));
    std::uintptr_t old = slot.exchange(reinterpret_cast<std::uintptr_t>(cell), std::memory_order_acq_rel);
    if (old >= 8) fatal("assertion failed: old.is_null()");
    return {&slot, cell};
  }

  // The record an id's slot holds, or null when the page is absent.
  Page* get(std::uint64_t pid) { return untag(traverse(pid).load(std::memory_order_acquire)); }

 private:
  // Zero-filled memory from calloc: the system hands out untouched zero pages lazily, so a level
  // costs memory only where it is used, and an all-zero word is an empty slot.
  static_assert(sizeof(Slot) == sizeof(std::uintptr_t) && Slot::is_always_lock_free);
  template <std::uint64_t N>
  static Slot* new_level() {
    void* mem = std::calloc(N, sizeof(Slot));
    if (mem == nullptr) fatal("out of memory allocating a page table level");
    return static_cast<Slot*>(mem);
  }
  static void free_level(Slot* level) { std::free(level); }

  // Release runs when nobody else can reach the table, so its walk reads the slots plainly.
  static std::uintptr_t plain(const Slot& slot) {
    return *reinterpret_cast<const std::uintptr_t*>(&slot);
  }

  // Every slot is visited, not only those before the first empty one: a lookup of an id that
  // was never allocated creates its level-2 array too, and that array must not leak.
  static void drop_level2(Slot* level2) {
    for (std::uint64_t i = 0; i < kPageTableL2Slots; ++i) {
      if (Page* p = untag(plain(level2[i]))) delete p;
    }
    free_level(level2);
  }

  static void drop_level1(Slot* level1) {
    if (level1 == nullptr) return;
    for (std::uint64_t i = 0; i < kPageTableL1Slots; ++i) {
      std::uintptr_t v = plain(level1[i]);
      if (v < 8) continue;
      drop_level2(reinterpret_cast<Slot*>(v & ~std::uintptr_t{7}));
    }
    free_level(level1);
  }

  std::atomic<Slot*> l1_;
};

}  // namespace vesk
