/*
 * Translates message headers and segment headers to and from their stored bytes, and maps a page
 * id and log action to a stored kind and a kind back to its action. Encoding and decoding are
 * separate functions that must agree on field order and on the masking of log sequence numbers. A
 * message checksum is taken over bytes already encoded, so a caller encodes the header first and
 * patches the checksum in afterwards, as the Cap builder does. No state is kept between calls.
 */
#include "pagecache/logger.hpp"

#include <cstring>

#include "lib.hpp"
#include "serialization.hpp"

namespace vesk {

namespace {
// Every bit but the highest. XOR with it undoes itself, so encoding and decoding share it: lsn 0
// is stored as 0x7FFFFFFFFFFFFFFF and lsn 1 as 0x7FFFFFFFFFFFFFFE.
constexpr std::uint64_t kLsnMask = 0x7FFFFFFFFFFFFFFFull;

void log_unexpected_kind(const std::string& what) {
  auto log = log_target("vesk::pagecache");
  if (log->should_log(spdlog::level::debug))
    log->debug("encountered unexpected message kind byte {}", what);
}

// Least significant byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(std::uint32_t v, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* in) {
  // Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more does
  // not shift into the sign of an int.
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}
}  // namespace

const char* message_kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Corrupted: return "Corrupted";
    case MessageKind::Canceled: return "Canceled";
    case MessageKind::Cap: return "Cap";
    case MessageKind::BatchManifest: return "BatchManifest";
    case MessageKind::Free: return "Free";
    case MessageKind::Counter: return "Counter";
    case MessageKind::InlineMeta: return "InlineMeta";
    case MessageKind::BlobMeta: return "BlobMeta";
    case MessageKind::InlineNode: return "InlineNode";
    case MessageKind::BlobNode: return "BlobNode";
    case MessageKind::InlineLink: return "InlineLink";
    case MessageKind::BlobLink: return "BlobLink";
  }
  // Reached only by a value that is none of the enumerators.
  return "Corrupted";
}

const char* log_kind_name(LogKind kind) {
  switch (kind) {
    case LogKind::Replace: return "Replace";
    case LogKind::Link: return "Link";
    case LogKind::Free: return "Free";
    case LogKind::Skip: return "Skip";
    case LogKind::Corrupted: return "Corrupted";
  }
  return "Corrupted";
}

std::string MessageHeader::debug() const {
  return "MessageHeader { crc32: " + std::to_string(crc32) + ", kind: " + message_kind_name(kind) +
         ", segment_number: " + segment_number.debug() + ", pid: " + std::to_string(pid) +
         ", len: " + std::to_string(len) + " }";
}

std::string SegmentHeader::debug() const {
  return "SegmentHeader { lsn: " + std::to_string(lsn) +
         ", max_stable_lsn: " + std::to_string(max_stable_lsn) +
         ", ok: " + (ok ? "true" : "false") + " }";
}

// The order of the tests matters: the special page ids come before the general Replace case, which
// would otherwise claim them. Pid 0 with Replace gives InlineMeta, while pid 0 with Link falls
// through to InlineLink. Canceled, Cap and Corrupted are never returned.
MessageKind message_kind_for(PageId pid, LogKind log_kind, bool blob) {
  if (pid == BATCH_MANIFEST_PID && log_kind == LogKind::Skip && !blob)
    return MessageKind::BatchManifest;
  if (pid == META_PID && log_kind == LogKind::Replace)
    return blob ? MessageKind::BlobMeta : MessageKind::InlineMeta;
  if (pid == COUNTER_PID && log_kind == LogKind::Replace && !blob) return MessageKind::Counter;
  if (log_kind == LogKind::Replace) return blob ? MessageKind::BlobNode : MessageKind::InlineNode;
  if (log_kind == LogKind::Link) return blob ? MessageKind::BlobLink : MessageKind::InlineLink;
  if (log_kind == LogKind::Free && !blob) return MessageKind::Free;
  // Left over here are Skip for an ordinary page, a Free marked as a blob, and the Corrupted log
  // kind.
  fatal("internal error: entered unreachable code: unexpected combination of PageId, LogKind, "
        "and blob status: (" +
        std::to_string(pid) + ", " + log_kind_name(log_kind) + ", " + (blob ? "true" : "false") +
        ")");
}

LogKind log_kind_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest: return LogKind::Skip;
    case MessageKind::Free: return LogKind::Free;
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return LogKind::Replace;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return LogKind::Link;
    // Leaves the switch so that this kind shares the debug record and result below with values
    // outside the enumerators.
    case MessageKind::Corrupted: break;
  }
  log_unexpected_kind(message_kind_name(kind));
  return LogKind::Corrupted;
}

MessageKind message_kind_from_byte(std::uint8_t byte) {
  // 11 is BlobLink, the highest kind, so a new kind must raise this bound as well. Byte 0 passes
  // as Corrupted without a debug record.
  if (byte <= 11) return static_cast<MessageKind>(byte);
  log_unexpected_kind(std::to_string(byte));
  return MessageKind::Corrupted;
}

bool over_blob_threshold(std::uint64_t len, std::uint64_t segment_size) {
  // Every inline message, header included, fits four times behind a segment header.
  std::uint64_t max_inline = segment_size / 4 - SEG_HEADER_LEN;
  // Assumes the largest header, not the actual one. With 524288-byte segments max_inline is 131072
  // - 20 = 131052, so a payload of 131020 bytes stays inline and one of 131021 goes to a blob.
  return len + MAX_MSG_HEADER_LEN > max_inline;
}

std::uint64_t message_header_len(const MessageHeader& h) {
  // The 5 is the four checksum bytes plus the kind byte. The rest varies with the values, so
  // changing len, segment number or pid can change the header's length.
  return 5 + varint_serialized_size(h.len) + varint_serialized_size(h.segment_number.value) +
         varint_serialized_size(h.pid);
}

void encode_message_header(const MessageHeader& h, std::span<std::uint8_t>& out) {
  // Checked before anything is written, so the writes below need no bounds handling of their own.
  if (out.size() < message_header_len(h)) fatal("message header does not fit its buffer");
  put_u32(h.crc32, out.data());
  out[4] = static_cast<std::uint8_t>(h.kind);
  out = out.subspan(5);
  // The order len, segment number, pid is part of the disk format and must match the decoder's.
  serialize_varint(h.len, out);
  serialize_varint(h.segment_number.value, out);
  serialize_varint(h.pid, out);
}

std::vector<std::uint8_t> message_header_to_bytes(const MessageHeader& h) {
  std::vector<std::uint8_t> out(message_header_len(h));
  std::span<std::uint8_t> d(out);
  encode_message_header(h, d);
  return out;
}

Result<MessageHeader> decode_message_header(std::span<const std::uint8_t>& in) {
  if (in.size() < 5) return Error::corruption();
  // Parsing works on a copy, and `in` moves only once all three varints have been read. After an
  // error the caller's range still starts at the header.
  Cursor c = in;
  MessageHeader h;
  h.crc32 = get_u32(c.data());
  // An unknown kind byte does not fail the decode; the header comes back with kind Corrupted for
  // the caller to judge.
  h.kind = message_kind_from_byte(c[4]);
  c = c.subspan(5);
  auto len = deserialize_varint(c);
  if (!len) return std::move(len).error();
  auto seg = deserialize_varint(c);
  if (!seg) return std::move(seg).error();
  auto pid = deserialize_varint(c);
  if (!pid) return std::move(pid).error();
  h.len = *len;
  h.segment_number.value = *seg;
  h.pid = *pid;
  in = c;
  return h;
}

std::uint32_t message_crc32(std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> payload) {
  if (header.size() < 4) fatal("message header shorter than its checksum");
  std::uint32_t crc = crc32(payload);
  // Skips the stored checksum itself, which cannot cover its own bytes. The header may therefore
  // be passed with any value in its first four bytes.
  crc = crc32_update(crc, header.subspan(4));
  return ~crc;
}

std::array<std::uint8_t, SEG_HEADER_LEN> encode_segment_header(Lsn lsn, Lsn max_stable_lsn) {
  std::array<std::uint8_t, SEG_HEADER_LEN> out{};
  // The body after the checksum: bytes 4 to 11 hold the lsn, bytes 12 to 19 the max stable lsn.
  std::span<std::uint8_t> d(out.data() + 4, 16);
  serialize_u64_le(static_cast<std::uint64_t>(lsn) ^ kLsnMask, d);
  serialize_u64_le(static_cast<std::uint64_t>(max_stable_lsn) ^ kLsnMask, d);
  // Must come after both numbers are in place, since the checksum covers their masked bytes.
  put_u32(~crc32(std::span<const std::uint8_t>(out.data() + 4, 16)), out.data());
  return out;
}

// Does not fail on a bad checksum: both numbers are filled in regardless, so a caller must look at
// `ok` before using them.
SegmentHeader decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes) {
  SegmentHeader h;
  std::uint32_t stored = get_u32(bytes.data());
  std::span<const std::uint8_t> body = bytes.subspan(4);
  std::uint64_t lsn = 0, stable = 0;
  for (int i = 0; i < 8; ++i) {
    lsn |= std::uint64_t{body[i]} << (8 * i);
    stable |= std::uint64_t{body[8 + i]} << (8 * i);
  }
  h.lsn = static_cast<Lsn>(lsn ^ kLsnMask);
  h.max_stable_lsn = static_cast<Lsn>(stable ^ kLsnMask);
  h.ok = stored == ~crc32(body);
  return h;
}

std::vector<std::uint8_t> cap_message(SegmentNumber segment, std::uint64_t remaining) {
  if (remaining < MAX_MSG_HEADER_LEN) fatal("a Cap needs at least 32 bytes");
  MessageHeader h;
  h.kind = MessageKind::Cap;
  h.pid = CAP_PID;
  h.segment_number = segment;
  // Counts the header at its largest size, so with 100 bytes remaining len is 68. If the header
  // really takes 16 bytes, the message ends at byte 84 and the last 16 zero bytes lie outside both
  // len and the checksum.
  h.len = remaining - MAX_MSG_HEADER_LEN;
  std::vector<std::uint8_t> out(remaining, 0);
  std::span<std::uint8_t> d(out);
  encode_message_header(h, d);
  std::uint64_t header_len = message_header_len(h);
  std::span<const std::uint8_t> header(out.data(), header_len);
  // The header takes at most 32 bytes, so len zero bytes always follow it inside the Cap.
  std::span<const std::uint8_t> zeros(out.data() + header_len, h.len);
  // Overwrites the placeholder checksum of 0 that was encoded with the header.
  put_u32(message_crc32(header, zeros), out.data());
  return out;
}

}  // namespace vesk
