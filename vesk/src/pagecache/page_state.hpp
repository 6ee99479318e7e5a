// The records of a snapshot that the log layer starts from: how far the log is accounted for,
// in which segment it continues, and where every page's logged fragments lie. Recovery builds
// them (and owns their byte form and files); the log start and the segment accountant read them.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/disk_pointer.hpp"

namespace vesk {

// One logged item of a page: its message's lsn, where the item lies and the bytes the message
// takes in the log.
struct PageEntry {
  Lsn lsn = 0;
  DiskPointer pointer = DiskPointer::inline_at(0);
  std::uint64_t size = 0;
  friend bool operator==(const PageEntry&, const PageEntry&) = default;
};

struct PagePresent {
  PageEntry base;                 // the last whole version
  std::vector<PageEntry> frags;   // updates logged after it, oldest first
  friend bool operator==(const PagePresent&, const PagePresent&) = default;
};
struct PageFree {
  Lsn lsn = 0;
  DiskPointer pointer = DiskPointer::inline_at(0);
  friend bool operator==(const PageFree&, const PageFree&) = default;
};
struct PageUninitialized {
  friend bool operator==(const PageUninitialized&, const PageUninitialized&) = default;
};
using PageState = std::variant<PagePresent, PageFree, PageUninitialized>;

struct Snapshot {
  std::optional<Lsn> stable_lsn;           // where the next message begins; none: never logged
  std::optional<LogOffset> active_segment; // the segment the log continues in; none: a fresh one
  std::vector<PageState> pt;               // indexed by page id
};

// Where the log continues: (lid, lsn). Neither for a fresh store; both inside an active segment;
// only the lsn (rounded up to a segment boundary) when a fresh segment must be taken.
inline std::pair<std::optional<LogOffset>, std::optional<Lsn>> recovered_next_position(
    const Snapshot& snapshot, std::uint64_t segment_size) {
  if (!snapshot.stable_lsn) return {std::nullopt, std::nullopt};
  Lsn stable = *snapshot.stable_lsn;
  auto z = static_cast<Lsn>(segment_size);
  if (snapshot.active_segment)
    return {*snapshot.active_segment + static_cast<LogOffset>(stable % z), stable};
  Lsn rounded = (stable / z + (stable % z != 0 ? 1 : 0)) * z;
  return {std::nullopt, rounded};
}

}  // namespace vesk
