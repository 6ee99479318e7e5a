// The page cache's shared records that the lower layers already use: the record of one logged
// page fragment and the list of freed page ids. The page cache itself builds on these.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib.hpp"
#include "vesk/disk_pointer.hpp"

namespace vesk {

// One logged fragment of a page.
struct CacheInfo {
  std::uint64_t ts = 0;       // the page's version; carried, not read by the log
  Lsn lsn = 0;                // of the fragment's message
  DiskPointer pointer = DiskPointer::inline_at(0);
  std::uint64_t log_size = 0; // bytes the fragment takes in the log, header included

  std::string debug() const;
  friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
};

// Ids of freed pages, handed out again largest first. A freed id is listed only once every
// thread pinned at the time of its free has unpinned (`schedule_free_pid`), so no allocation can
// reuse a page that a pinned reader may still be looking at.
//
// Thread safety: every member is safe from any thread; one mutex guards the heap.
class FreePageIds {
 public:
  // Lists an id; an id already listed stops the process ("pid N was double-freed").
  void push_checked(PageId pid);
  // Lists an id without the double-free check (the ids a snapshot records as free, at start).
  void push_unchecked(PageId pid);
  // Removes and returns the largest listed id; none when the list is empty.
  std::optional<PageId> take();
  std::size_t size() const;

 private:
  void push_locked(PageId pid);

  mutable std::mutex mu_;
  std::vector<PageId> heap_;  // max-heap
};

// The deferred push of one freed id: runs `deferred_free_pid` once every thread pinned now has
// unpinned, or at once when `guard` holds no pin.
void schedule_free_pid(const EpochGuard& guard, std::shared_ptr<FreePageIds> list, PageId pid);
void deferred_free_pid(std::shared_ptr<FreePageIds> list, PageId pid);

}  // namespace vesk
