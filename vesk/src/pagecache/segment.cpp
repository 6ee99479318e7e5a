#include "pagecache/segment.hpp"

#include <cstdint>

namespace vesk {

namespace {
constexpr std::uintptr_t kTagMask = 7;
}

void drop_sa_op_chain(DeferredSaOp* head) {
  auto* node = reinterpret_cast<DeferredSaOp*>(reinterpret_cast<std::uintptr_t>(head) & ~kTagMask);
  // Iterative, so a long chain cannot exhaust the stack.
  while (node != nullptr) {
    DeferredSaOp* next = node->next;
    delete node;
    node = next;
  }
}

DeferredSaOps::~DeferredSaOps() { drop_sa_op_chain(head_.exchange(nullptr)); }

void DeferredSaOps::push(std::unique_ptr<DeferredSaOp> op) {
  DeferredSaOp* node = op.release();
  DeferredSaOp* head = head_.load(std::memory_order_acquire);
  do {
    node->next = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_acq_rel,
                                        std::memory_order_acquire));
}

DeferredSaOp* DeferredSaOps::take_all() { return head_.exchange(nullptr, std::memory_order_acq_rel); }

void DeferredSaOps::retire(const EpochGuard& guard, DeferredSaOp* chain) {
  if (chain == nullptr) return;
  guard.defer(brantover::epoch::Deferred{
      [](void* p) { drop_sa_op_chain(static_cast<DeferredSaOp*>(p)); }, chain});
}

}  // namespace vesk
