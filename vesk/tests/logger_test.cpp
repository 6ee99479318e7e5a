/*
 * Checks the stored form of log segment and message headers and the rules that sort messages into
 * kinds. Headers built from known values are compared with hand-written bytes and then decoded, so
 * an encoder and decoder that agree on a wrong layout still fail. The message decoder moves its
 * input span past the header, which lets a test find the header length or the payload behind it. A
 * damaged segment header decodes with ok false, while a message header that is cut short gives an
 * Error::Corruption. Other tests cover the inline size limit and the cap that fills a segment.
 */
#include "pagecache/logger.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib.hpp"
#include "serialization.hpp"

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

TEST(SegmentHeader, RoundTripAndChecksum) {
  auto bytes = encode_segment_header(524288, 1000);
  SegmentHeader h = decode_segment_header(bytes);
  EXPECT_EQ(h, (SegmentHeader{524288, 1000, true}));

  // Stored numbers are XORed with 0x7FFF...; the checksum is NOT of the CRC-32 of bytes 4..19.
  Bytes expected_lsn = {0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // 524288 is 0x80000, so the XOR clears one bit of the third lowest byte and turns 0xFF into
  // 0xF7. The low byte comes first, after four checksum bytes.
  EXPECT_TRUE(std::equal(expected_lsn.begin(), expected_lsn.end(), bytes.begin() + 4));
  // The top byte is widened to an unsigned type first, because a shift by 24 can reach the sign
  // bit of int.
  std::uint32_t stored = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
  EXPECT_EQ(stored, ~crc32(std::span<const std::uint8_t>(bytes.data() + 4, 16)));

  auto flipped = bytes;
  // Byte 13 lies in max_stable_lsn, which fills bytes 12..19, so one changed bit there must break
  // the checksum.
  flipped[13] ^= 1;
  EXPECT_FALSE(decode_segment_header(flipped).ok);
}

TEST(SegmentHeader, ZeroRegionReadsAsNotOk) {
  std::array<std::uint8_t, SEG_HEADER_LEN> zeros{};
  SegmentHeader h = decode_segment_header(zeros);
  // A stored zero XORed with 0x7FFF... reads as the largest signed 64-bit value, so an unwritten
  // header does not look like lsn 0.
  EXPECT_EQ(h.lsn, 0x7FFFFFFFFFFFFFFF);
  EXPECT_EQ(h.max_stable_lsn, 0x7FFFFFFFFFFFFFFF);
  EXPECT_FALSE(h.ok);
  // The complement of this CRC is 0x1344B4AA, not the stored 0, which is why a zeroed header
  // cannot pass as ok.
  EXPECT_EQ(crc32(std::span<const std::uint8_t>(zeros.data(), 16)), 0xECBB4B55u);
  EXPECT_EQ(h.debug(),
            "SegmentHeader { lsn: 9223372036854775807, max_stable_lsn: 9223372036854775807, ok: false }");
}

TEST(MessageHeader, EncodesFieldsInStoredOrder) {
  MessageHeader h{0x11223344, MessageKind::InlineLink, SegmentNumber{2}, 300, 5};
  Bytes bytes = message_header_to_bytes(h);
  // The stored order is checksum, kind, len, segment number, pid, unlike the order of the
  // initializer. The last three are varints: 300 becomes 0xF1 0x3C, since 240 + 0x3C = 300.
  EXPECT_EQ(bytes, (Bytes{0x44, 0x33, 0x22, 0x11, 10, 0x05, 0x02, 0xF1, 0x3C}));
  EXPECT_EQ(message_header_len(h), 9u);

  std::span<const std::uint8_t> in(bytes);
  auto back = decode_message_header(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(h.debug(),
            "MessageHeader { crc32: 287454020, kind: InlineLink, segment_number: SegmentNumber(2), "
            "pid: 300, len: 5 }");
}

TEST(MessageHeader, LengthsRangeFromEightToThirtyTwo) {
  MessageHeader smallest{0, MessageKind::Free, SegmentNumber{0}, 2, 0};
  // Four checksum bytes, one kind byte and three one-byte varints make 8.
  EXPECT_EQ(message_header_len(smallest), 8u);
  MessageHeader largest{0, MessageKind::Cap, SegmentNumber{~0ull}, CAP_PID, ~0ull};
  // Three varints of nine bytes each make 4 + 1 + 27 = 32.
  EXPECT_EQ(message_header_len(largest), MAX_MSG_HEADER_LEN);
  EXPECT_EQ(varint_serialized_size(CAP_PID), 9u);
}

TEST(MessageHeader, UnknownKindBytesDecodeAsCorrupted) {
  for (std::uint8_t kind : {std::uint8_t{12}, std::uint8_t{255}}) {
    Bytes bytes = {1, 2, 3, 4, kind, 0x07, 0x01, 0x09};
    std::span<const std::uint8_t> in(bytes);
    auto h = decode_message_header(in);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->kind, MessageKind::Corrupted);
    EXPECT_EQ(h->len, 7u);  // the rest of the header is still read
    EXPECT_EQ(h->pid, 9u);
    EXPECT_EQ(message_kind_from_byte(kind), MessageKind::Corrupted);
  }
  for (std::uint8_t b = 0; b <= 11; ++b) EXPECT_EQ(static_cast<std::uint8_t>(message_kind_from_byte(b)), b);
}

TEST(MessageHeader, ShortInputIsCorruption) {
  // The first input ends before the kind byte. The second ends inside len, because 0xF1 starts a
  // two-byte varint.
  for (Bytes bytes : {Bytes{1, 2, 3, 4}, Bytes{1, 2, 3, 4, 5, 0xF1}}) {
    std::span<const std::uint8_t> in(bytes);
    auto h = decode_message_header(in);
    ASSERT_FALSE(h.ok());
    ASSERT_TRUE(h.error().is<Error::Corruption>());
    EXPECT_FALSE(h.error().as<Error::Corruption>().at.has_value());
  }
}

TEST(MessageCrc, CoversPayloadThenHeaderAfterTheChecksum) {
  MessageHeader h{0, MessageKind::InlineNode, SegmentNumber{1}, 7, 3};
  Bytes header = message_header_to_bytes(h);
  Bytes payload = {'x', 'y', 'z'};
  Bytes both = payload;
  // The first four header bytes are left out because the checksum itself is stored there.
  both.insert(both.end(), header.begin() + 4, header.end());
  EXPECT_EQ(message_crc32(header, payload), ~crc32(both));

  // Any change after the checksum bytes changes the value; the checksum bytes themselves do not.
  std::uint32_t base = message_crc32(header, payload);
  Bytes other_crc = header;
  other_crc[0] = 0x99;
  EXPECT_EQ(message_crc32(other_crc, payload), base);
  Bytes other_kind = header;
  other_kind[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
  EXPECT_NE(message_crc32(other_kind, payload), base);
  Bytes other_payload = {'x', 'y', 'Z'};
  EXPECT_NE(message_crc32(header, other_payload), base);
}

TEST(MessageKinds, KindForEachCombination) {
  struct Case {
    PageId pid;
    LogKind log;
    bool blob;
    MessageKind kind;
  };
  // Page ids matter only for some log kinds. BATCH_MANIFEST_PID gives a BatchManifest with Skip
  // but a plain InlineNode with Replace, and page 1 is a Counter only while its payload is inline.
  const std::vector<Case> cases = {
      {BATCH_MANIFEST_PID, LogKind::Skip, false, MessageKind::BatchManifest},
      {0, LogKind::Replace, false, MessageKind::InlineMeta},
      {0, LogKind::Replace, true, MessageKind::BlobMeta},
      {1, LogKind::Replace, false, MessageKind::Counter},
      {1, LogKind::Replace, true, MessageKind::BlobNode},
      {BATCH_MANIFEST_PID, LogKind::Replace, false, MessageKind::InlineNode},
      {9, LogKind::Replace, false, MessageKind::InlineNode},
      {9, LogKind::Replace, true, MessageKind::BlobNode},
      {0, LogKind::Link, false, MessageKind::InlineLink},
      {0, LogKind::Link, true, MessageKind::BlobLink},
      {0, LogKind::Free, false, MessageKind::Free},
      {9, LogKind::Free, false, MessageKind::Free},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_kind_for(c.pid, c.log, c.blob), c.kind)
        << c.pid << " " << log_kind_name(c.log) << " " << c.blob;
  }
}

TEST(MessageKinds, ImpossibleCombinationsStop) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(message_kind_for(5, LogKind::Free, true),
               "unexpected combination of PageId, LogKind, and blob status: \\(5, Free, true\\)");
  EXPECT_DEATH(message_kind_for(5, LogKind::Skip, false), "\\(5, Skip, false\\)");
  EXPECT_DEATH(message_kind_for(BATCH_MANIFEST_PID, LogKind::Skip, true),
               "\\(18446744073709550949, Skip, true\\)");
}

TEST(MessageKinds, LogKindOfEachKind) {
  using K = MessageKind;
  using L = LogKind;
  // The mapping back loses detail: inline and blob forms share one LogKind, and Canceled, Cap and
  // BatchManifest all read as Skip.
  const std::vector<std::pair<K, L>> table = {
      {K::Corrupted, L::Corrupted}, {K::Canceled, L::Skip},     {K::Cap, L::Skip},
      {K::BatchManifest, L::Skip},  {K::Free, L::Free},         {K::Counter, L::Replace},
      {K::InlineMeta, L::Replace},  {K::BlobMeta, L::Replace},  {K::InlineNode, L::Replace},
      {K::BlobNode, L::Replace},    {K::InlineLink, L::Link},   {K::BlobLink, L::Link},
  };
  for (auto [k, l] : table) EXPECT_EQ(log_kind_of(k), l) << message_kind_name(k);
}

TEST(Placement, QuarterSegmentRule) {
  for (std::uint64_t seg : {256ull, 4096ull, 524288ull, 16777216ull}) {
    // With a 256-byte segment the limit is 256 / 4 - 52 = 12, the pair checked by hand after the
    // loop.
    std::uint64_t largest_inline = seg / 4 - 52;
    EXPECT_FALSE(over_blob_threshold(largest_inline, seg)) << seg;
    EXPECT_TRUE(over_blob_threshold(largest_inline + 1, seg)) << seg;
    EXPECT_FALSE(over_blob_threshold(0, seg)) << "an empty payload always fits";
  }
  EXPECT_FALSE(over_blob_threshold(12, 256));
  EXPECT_TRUE(over_blob_threshold(13, 256));
}

TEST(Cap, FillsTheSegmentEndExactly) {
  // 32 is the smallest value here because len is remaining - 32, which would wrap around below
  // that.
  for (std::uint64_t remaining : {32ull, 33ull, 300ull, 70000ull}) {
    Bytes cap = cap_message(SegmentNumber{3}, remaining);
    ASSERT_EQ(cap.size(), remaining);
    std::span<const std::uint8_t> in(cap);
    auto h = decode_message_header(in);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->kind, MessageKind::Cap);
    EXPECT_EQ(h->pid, CAP_PID);
    EXPECT_EQ(h->segment_number, SegmentNumber{3});
    EXPECT_EQ(h->len, remaining - 32);
    std::size_t header_len = cap.size() - in.size();
    // len is counted as if the header took its full 32 bytes, so 33 remaining bytes give len 1. A
    // header that encodes shorter is followed by more zeros than len says, and the checksum covers
    // only len of them.
    Bytes zeros(h->len, 0);
    EXPECT_EQ(h->crc32, message_crc32(std::span<const std::uint8_t>(cap.data(), header_len), zeros));
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](std::uint8_t b) { return b == 0; }));
  }
}
