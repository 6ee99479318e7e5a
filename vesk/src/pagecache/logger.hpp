// The byte layout of the log file "db": segments of `segment_size` bytes, each starting with a
// 20-byte segment header, then messages (a header and a payload) packed from offset 20. No
// message starts in the last 31 bytes of a segment. Pure codecs; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesk/disk_pointer.hpp"
#include "vesk/result.hpp"

namespace vesk {

inline constexpr std::uint64_t SEG_HEADER_LEN = 20;
// Largest message header: crc, kind and three 9-byte varints.
inline constexpr std::uint64_t MAX_MSG_HEADER_LEN = 32;
inline constexpr PageId META_PID = 0;
inline constexpr PageId COUNTER_PID = 1;
inline constexpr PageId BATCH_MANIFEST_PID = ~std::uint64_t{0} - 666;
inline constexpr PageId CAP_PID = ~std::uint64_t{0};

// The stored kind byte of a message.
enum class MessageKind : std::uint8_t {
  Corrupted = 0,
  Canceled = 1,
  Cap = 2,
  BatchManifest = 3,
  Free = 4,
  Counter = 5,
  InlineMeta = 6,
  BlobMeta = 7,
  InlineNode = 8,
  BlobNode = 9,
  InlineLink = 10,
  BlobLink = 11,
};
const char* message_kind_name(MessageKind kind);

// What a message does to its page.
enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };
const char* log_kind_name(LogKind kind);

// The lsn of a segment's first byte divided by `segment_size`.
struct SegmentNumber {
  std::uint64_t value = 0;
  std::string debug() const { return "SegmentNumber(" + std::to_string(value) + ")"; }
  friend bool operator==(const SegmentNumber&, const SegmentNumber&) = default;
};

struct MessageHeader {
  std::uint32_t crc32 = 0;
  MessageKind kind = MessageKind::Corrupted;
  SegmentNumber segment_number;
  PageId pid = 0;
  std::uint64_t len = 0;

  std::string debug() const;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

struct SegmentHeader {
  Lsn lsn = 0;
  Lsn max_stable_lsn = 0;
  bool ok = false;  // the stored checksum matches

  std::string debug() const;
  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

// The kind of a new message; `blob` when the item goes to a blob file or an existing blob is
// re-logged. A combination outside the rules stops the process.
MessageKind message_kind_for(PageId pid, LogKind log_kind, bool blob);
LogKind log_kind_of(MessageKind kind);
// A byte of 12 or more reads as Corrupted (with a debug record).
MessageKind message_kind_from_byte(std::uint8_t byte);

// True when an item whose payload takes `len` bytes goes to a blob file rather than inline.
bool over_blob_threshold(std::uint64_t len, std::uint64_t segment_size);

std::uint64_t message_header_len(const MessageHeader& h);
// Writes the header at the front of `out` and advances it; too short a range stops the process.
void encode_message_header(const MessageHeader& h, std::span<std::uint8_t>& out);
std::vector<std::uint8_t> message_header_to_bytes(const MessageHeader& h);
// Reads a header and advances the input past it. Fewer than 5 bytes: Corruption, no location.
Result<MessageHeader> decode_message_header(std::span<const std::uint8_t>& in);

// The value stored in a message's first four bytes: NOT of the CRC-32 of the payload followed by
// the header bytes after the checksum. `header` is the header as stored, of its full length.
std::uint32_t message_crc32(std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> payload);

// The 20 bytes of a segment header.
std::array<std::uint8_t, SEG_HEADER_LEN> encode_segment_header(Lsn lsn, Lsn max_stable_lsn);
SegmentHeader decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes);

// The Cap that fills the `remaining` (at least 32) bytes at the end of a full segment: a header
// whose len covers remaining - 32 zero bytes, followed by zeros up to the segment's end.
std::vector<std::uint8_t> cap_message(SegmentNumber segment, std::uint64_t remaining);

}  // namespace vesk
