// The log iterator: walks the messages of a given set of segments of "db" in log order and
// yields, for every logged item, its kind, page id, position, location and size. It skips the
// filler at a segment's end, cancelled messages, batch manifests and (when it reads blob files)
// blob messages whose blob file is gone, and it stops where the log is torn or corrupt. Recovery uses it twice at open: once to
// find how far the intact log reaches, once to replay it into the snapshot.
//
// Each segment costs one positional read of `segment_size` bytes; messages are decoded from that
// copy, and no payload is kept.
//
// Thread safety: one thread owns an iterator. It reads "db" only positionally, so it shares the
// file handle with nothing else to coordinate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "config.hpp"
#include "pagecache/log.hpp"
#include "pagecache/logger.hpp"

namespace vesk {

// One segment held in memory: `segment_size` bytes, zero beyond the `len` bytes actually read;
// `lid` is the offset of its first byte in "db".
struct SegmentBuffer {
  std::vector<std::uint8_t> buf;
  std::uint64_t len = 0;
  LogOffset lid = 0;
};

struct LogIterItem {
  LogKind kind = LogKind::Corrupted;  // Replace, Link or Free
  PageId pid = 0;
  Lsn lsn = 0;                        // the message's first byte
  DiskPointer ptr = DiskPointer::inline_at(0);
  std::uint64_t size = 0;             // header plus payload, the bytes it takes in the log
};

class LogIter {
 public:
  LogIter(RunningConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn,
          bool corrupt_ends_segment)
      : max_lsn(max_lsn),
        config(std::move(config)),
        segments(std::move(segments)),
        corrupt_ends_segment(corrupt_ends_segment) {}

  // The next item, or none once the iteration is over (and for ever after). Never fails: the
  // cause of the end goes to the log records.
  std::optional<LogIterItem> next();

  std::optional<Lsn> max_lsn;        // no segment or message above it is read
  std::optional<Lsn> cur_lsn;        // where the next message begins; none before the first load
  std::optional<SegmentBuffer> segment_buffer;
  RunningConfig config;
  std::map<Lsn, LogOffset> segments;  // still to be read, lowest lsn first
  bool corrupt_ends_segment;          // set: a corrupted message ends only its segment
  // Skip: blob messages are yielded by their pointer without opening the blob file, so nothing
  // about a blob can end the iteration.
  BlobReads blob_reads = BlobReads::Read;
  // When the iteration ended because the operating system failed a read (not because the log
  // ends, is torn or corrupt), that error. Its caller must not take such an end as the log's.
  std::optional<Error> os_failure;

 private:
  Result<void> read_segment();
  std::vector<std::uint8_t> spare_;  // the buffer of the last segment, for the next one
};

// Reads the message at `lid` out of a segment held in memory, with the same checks in the same
// order as reading it from the file. Bytes outside what was read give the Io error
// "failed to fill buffer" (UnexpectedEof).
Result<LogRead> read_segment_message(const SegmentBuffer& segment, LogOffset lid,
                                     std::uint64_t expected_segment_number,
                                     const RunningConfig& config,
                                     BlobReads blobs = BlobReads::Read);

}  // namespace vesk
