// Segment-accountant reports that page-cache threads could not apply themselves because the
// accountant's mutex was busy. They collect on a lock-free stack; a thread that holds the mutex
// takes the whole stack at once and applies it, most recently pushed first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib.hpp"
#include "pagecache/mod.hpp"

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

// The stack of deferred operations. Pushing and taking are lock-free and safe from any thread.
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

}  // namespace vesk
