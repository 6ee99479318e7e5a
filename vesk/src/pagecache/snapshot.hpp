// Snapshots: the store's summary of its own log, and the recovery that brings one up to date
// when a store is opened.
//
// A snapshot records how far the log is accounted for (`stable_lsn`), the segment it continues
// in, and for every page id where the page's current content lies in the log. Recovery reads
// the newest snapshot file, replays the log written after it, cuts the log at its first tear,
// and stores the result as a new file "snap.<stable lsn as 16 upper-case hex digits>"; the log,
// the segment accountant and the page table are then built from the snapshot it returns.
//
// File layout: the byte form, its length (u64 LE) and the plain CRC-32 of the byte form (u32 LE).
// A file is written under its name plus ".generating", synced and renamed, so a reader never sees
// a half-written one; other snapshot files are removed afterwards.
//
// Thread safety: snapshot files are read and written only by recovery, on the opening thread,
// before any other thread of the store runs; the exclusive lock on "db" keeps other processes
// out. The codecs are pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "pagecache/logger.hpp"
#include "pagecache/page_state.hpp"
#include "serialization.hpp"

namespace vesk {

// Debug forms: "(lsn, Inline(off), size)", "Present { base: .., frags: [..] }", "Free(lsn, ptr)",
// "Uninitialized", "Snapshot { stable_lsn: Some(n), active_segment: None, pt: [..] }".
std::string page_entry_debug(const PageEntry& e);
std::string page_state_debug(const PageState& s);
std::string snapshot_debug(const Snapshot& s);

// Adds an update's entry to a page: appended when its lsn is above the page's last one, else
// dropped with a debug record. A state that is not Present stops the process.
void push_frag(PageState& state, PageEntry entry);

// Byte form of one page state: a count byte (0 Free; k = 1 + fragments otherwise), then the
// entries. An Uninitialized state, or one with more than 254 fragments, has no byte form and
// stops the process.
std::uint64_t page_state_serialized_size(const PageState& s);
void serialize_page_state(const PageState& s, Dest& out);
Result<PageState> deserialize_page_state(Cursor& in);
// One entry: lsn (i64 LE), pointer, size (varint).
Result<PageEntry> deserialize_frag(Cursor& in);
// Page-state records until the input is empty; the first bad one is the error.
Result<std::vector<PageState>> deserialize_page_states(Cursor& in);

// Byte form of a snapshot: stable lsn (8 bytes), active segment (optional varint), the page
// states back to back. Errors are Corruption without a location.
std::uint64_t snapshot_serialized_size(const Snapshot& s);
void serialize_snapshot(const Snapshot& s, Dest& out);
std::vector<std::uint8_t> serialize_snapshot_to_vec(const Snapshot& s);
Result<Snapshot> deserialize_snapshot(Cursor& in);

// "snap." and the lsn as 16 upper-case hexadecimal digits (two's complement when negative).
std::string snapshot_file_name(Lsn stable_lsn);

// The snapshot in the file with the greatest name; none when the directory holds no snapshot
// file. A file that is too short, fails its CRC or does not decode is Corruption (no location);
// it is neither repaired nor replaced by an older one. File-system failures are Io errors.
Result<std::optional<Snapshot>> read_newest_snapshot(const RunningConfig& config);

// Writes the snapshot as a new file and removes the other snapshot files (a failed removal is
// only a warning). Failures are Io errors; a temporary file already created stays.
Result<void> persist_snapshot(const RunningConfig& config, const Snapshot& snapshot);

// ---- recovery at open -------------------------------------------------------------------------

// The header of segment `index` when its checksum is good and its lsn is at least `min_lsn`;
// none otherwise (a header cut off by the file's end included). A read the operating system
// fails is the error. Runs as one job on the I/O pool per segment.
Result<std::optional<std::pair<LogOffset, SegmentHeader>>> scan_segment_header(
    std::uint64_t index, Lsn min_lsn, const RunningConfig& config);

// The end of the intact log (the position after its last readable message, minus one; -1 when
// nothing was read): scans the segments that follow the highest stamped stable position without
// a gap and stops at the first corrupted message. A read that the operating system fails is
// returned as its error rather than taken as the end of the log.
Result<Lsn> clean_tail_tears(const std::map<Lsn, LogOffset>& ordering, Lsn max_header_stable_lsn,
                             const RunningConfig& config);

// Rebuilds the snapshot from the newest snapshot file and the log written after it, cuts the
// log at its first tear, zeroes what lies behind the recovered position (the rest of the active
// segment, every segment never reached), writes a new snapshot file when the log advanced and
// removes every blob file no recovered page stands on (those at or beyond the recovered position
// first). Called once per open, before any other thread of the store runs.
//
// The log walks never open a blob file, so no blob can cut the log. Once the replay is done,
// each blob that a page's current state takes from the replayed log is read once; one that is
// missing or damaged fails the open with Corruption at its pointer (the log record names the
// page), before anything is cut, zeroed or written. Blobs of pages replaced later in the log are
// never read.
//
// Inconsistencies in the log are Corruption (no location); a page id below the end of the table
// that the recovered log never describes is one of them, and so is a page id beyond any this log
// could have reached. Undescribed ids at the table's end (their first write lay beyond the cut)
// are dropped. A read of "db" that the operating system fails during the scans fails the open
// with that error and cuts nothing.
Result<Snapshot> advance_snapshot(const RunningConfig& config);

}  // namespace vesk
