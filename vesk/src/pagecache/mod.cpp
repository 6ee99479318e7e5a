/*
 * Keeps freed page ids in a mutex-guarded max-heap, and delays listing an id through the epoch
 * guard. It also formats the record of a logged fragment.
 */
#include "pagecache/mod.hpp"

#include <algorithm>

namespace vesk {

std::string CacheInfo::debug() const {
  return "CacheInfo { ts: " + std::to_string(ts) + ", lsn: " + std::to_string(lsn) +
         ", pointer: " + pointer.debug() + ", log_size: " + std::to_string(log_size) + " }";
}

// Requires `mu_` to be held. Smaller parents move down until the id's place is found: pushing 8
// onto 9, 5, 7 gives 9, 8, 7, 5.
void FreePageIds::push_locked(PageId pid) {
  heap_.push_back(pid);
  std::size_t i = heap_.size() - 1;
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (heap_[parent] >= pid) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = pid;
}

void FreePageIds::push_checked(PageId pid) {
  std::lock_guard lk(mu_);
  // Scans the whole list under the same lock as the push, so two frees of one id cannot both pass.
  if (std::find(heap_.begin(), heap_.end(), pid) != heap_.end())
    fatal("pid " + std::to_string(pid) + " was double-freed");
  push_locked(pid);
}

void FreePageIds::push_unchecked(PageId pid) {
  std::lock_guard lk(mu_);
  push_locked(pid);
}

std::optional<PageId> FreePageIds::take() {
  std::lock_guard lk(mu_);
  if (heap_.empty()) return std::nullopt;
  // Moves the largest id to the back.
  std::pop_heap(heap_.begin(), heap_.end());
  PageId top = heap_.back();
  heap_.pop_back();
  return top;
}

std::size_t FreePageIds::size() const {
  std::lock_guard lk(mu_);
  return heap_.size();
}

void deferred_free_pid(std::shared_ptr<FreePageIds> list, PageId pid) {
  list->push_checked(pid);
}

void schedule_free_pid(const EpochGuard& guard, std::shared_ptr<FreePageIds> list, PageId pid) {
  // The captured pointer keeps the list alive until the deferred call runs.
  guard.defer_fn([list = std::move(list), pid]() mutable { deferred_free_pid(std::move(list), pid); });
}

}  // namespace vesk
