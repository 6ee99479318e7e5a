#include "pagecache/iterator.hpp"

#include <gtest/gtest.h>

#include "log_fixture.hpp"
#include "pagecache/blob_io.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

std::vector<LogIterItem> drain(LogIter& it) {
  std::vector<LogIterItem> out;
  while (auto item = it.next()) out.push_back(*item);
  return out;
}

LogIter iter_over(const ScratchStore& store, std::map<Lsn, LogOffset> segments,
                  std::optional<Lsn> max_lsn = std::nullopt, bool corrupt_ends_segment = false) {
  return LogIter(store.cfg(), std::move(segments), max_lsn, corrupt_ends_segment);
}

const Bytes kPayload(10, 7);

}  // namespace

TEST(LogIter, WalksMessagesInLsnOrderSkippingCancelledAndCaps) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  // Segment lsn 0 lives at offset 2z and segment lsn 2z at offset 0: order follows lsns.
  SegmentBuilder first(z, 0, -1);
  Lsn a = first.add(MessageKind::InlineNode, 5, kPayload);
  Lsn cancelled = first.add(MessageKind::Canceled, 9, kPayload);
  Lsn b = first.add(MessageKind::InlineLink, 5, Bytes(3, 1));
  first.cap();
  SegmentBuilder second(z, 2 * z, -1);
  Lsn c = second.add(MessageKind::Free, 6, {});
  store.write_at(2 * z, first.bytes());
  store.write_at(0, second.bytes());

  EXPECT_TRUE(drain(*std::make_unique<LogIter>(iter_over(store, {}))).empty());

  auto it = iter_over(store, {{0, 2 * z}, {static_cast<Lsn>(2 * z), 0}});
  auto items = drain(it);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(a, static_cast<Lsn>(SEG_HEADER_LEN));
  EXPECT_EQ(items[0].lsn, a);
  EXPECT_EQ(items[0].kind, LogKind::Replace);
  EXPECT_EQ(items[0].pid, 5u);
  EXPECT_EQ(items[0].ptr, DiskPointer::inline_at(2 * z + SEG_HEADER_LEN));
  EXPECT_EQ(items[0].size, static_cast<std::uint64_t>(cancelled - a));
  // The cancelled message's bytes still count.
  EXPECT_EQ(items[1].lsn, b);
  EXPECT_EQ(items[1].kind, LogKind::Link);
  EXPECT_GT(b, cancelled);
  // The Cap moves on to the next segment in lsn order, even though it is not adjacent.
  EXPECT_EQ(items[2].lsn, c);
  EXPECT_EQ(items[2].kind, LogKind::Free);
  EXPECT_EQ(items[2].ptr, DiskPointer::inline_at(SEG_HEADER_LEN));
  // Finished stays finished.
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());
}

TEST(LogIter, CorruptedMessageEndsSegmentOrIteration) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder first(z, 0, -1);
  first.add(MessageKind::InlineNode, 2, kPayload);
  Lsn bad = first.add(MessageKind::InlineNode, 3, kPayload, /*corrupt_crc=*/true);
  first.add(MessageKind::InlineNode, 4, kPayload);
  SegmentBuilder second(z, z, -1);
  second.add(MessageKind::InlineNode, 7, kPayload);
  store.write_at(0, first.bytes());
  store.write_at(z, second.bytes());
  std::map<Lsn, LogOffset> segs{{0, 0}, {static_cast<Lsn>(z), z}};

  auto strict = iter_over(store, segs, std::nullopt, false);
  auto items = drain(strict);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(strict.cur_lsn, std::optional<Lsn>(bad));

  auto lenient = iter_over(store, segs, std::nullopt, true);
  items = drain(lenient);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].pid, 7u);
}

TEST(LogIter, TornSegmentHeaderStopsAndStaysQueued) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder seg(z, 3 * z, -1);  // the map expects lsn 0 here
  seg.add(MessageKind::InlineNode, 2, kPayload);
  store.write_at(0, seg.bytes());
  auto it = iter_over(store, {{0, 0}});
  EXPECT_TRUE(drain(it).empty());
  EXPECT_EQ(it.segments.size(), 1u);
  EXPECT_FALSE(it.os_failure.has_value());
}

TEST(LogIter, BlobsAndDanglingBlobs) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder seg(z, 0, -1);
  Lsn kept = seg.add_blob(MessageKind::BlobNode, 4, 20);
  Lsn gone = seg.add_blob(MessageKind::BlobLink, 4, kept + 1);
  Lsn after = seg.add(MessageKind::InlineLink, 4, kPayload);
  store.write_at(0, seg.bytes());
  ASSERT_TRUE(write_blob(store.cfg().inner.inner(), MessageKind::BlobNode, 20, Bytes(3000, 9)).ok());

  auto it = iter_over(store, {{0, 0}});
  auto items = drain(it);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].lsn, kept);
  EXPECT_EQ(items[0].ptr, DiskPointer::blob_at(static_cast<LogOffset>(kept), 20));
  EXPECT_EQ(items[0].kind, LogKind::Replace);
  // The message whose blob is missing is skipped, but its bytes count.
  EXPECT_EQ(items[1].lsn, after);
  EXPECT_GT(after, gone);
}

TEST(LogIter, MaxLsnBoundsMessagesSegmentsAndBatches) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder seg(z, 0, -1);
  Lsn a = seg.add(MessageKind::InlineNode, 2, kPayload);
  // A batch manifest that requires the log to reach the message right after it.
  const Lsn m_at = seg.next_lsn();
  const Lsn need = m_at + static_cast<Lsn>(message_size(BATCH_MANIFEST_PID, 8, m_at, z));
  Bytes manifest(8);
  for (int i = 0; i < 8; ++i) manifest[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(need) >> (8 * i));
  Lsn m = seg.add(MessageKind::BatchManifest, BATCH_MANIFEST_PID, manifest);
  Lsn b = seg.add(MessageKind::InlineNode, 3, kPayload);
  ASSERT_EQ(b, need);
  seg.cap();
  SegmentBuilder next(z, z, -1);
  next.add(MessageKind::InlineNode, 9, kPayload);
  store.write_at(0, seg.bytes());
  store.write_at(z, next.bytes());
  std::map<Lsn, LogOffset> segs{{0, 0}, {static_cast<Lsn>(z), z}};

  struct Case {
    Lsn max;
    std::size_t items;
  };
  for (Case c : {Case{b, 2},          // the manifest's bound equals max_lsn: skipped; b, at
                                      // exactly max_lsn, is read
                 Case{b - 1, 1},      // the bound is above max_lsn: a torn batch ends it all
                 Case{m - 1, 1},      // the manifest itself lies above max_lsn
                 Case{static_cast<Lsn>(z) - 1, 2}}) {  // the next segment lies above max_lsn
    auto it = iter_over(store, segs, c.max);
    EXPECT_EQ(drain(it).size(), c.items) << c.max;
  }
  EXPECT_LT(a, m);
  auto unbounded = iter_over(store, segs);
  EXPECT_EQ(drain(unbounded).size(), 3u);
}

TEST(LogIter, FileEndingInsideASegment) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder seg(z, 0, -1);
  seg.add(MessageKind::InlineNode, 2, kPayload);
  Lsn big = seg.add(MessageKind::InlineNode, 3, Bytes(400, 4));
  store.write_at(0, seg.bytes());

  // The whole message is there: both read.
  store.set_len(static_cast<std::uint64_t>(big) + 300 + 200);
  auto whole = iter_over(store, {{0, 0}});
  EXPECT_EQ(drain(whole).size(), 2u);

  // Cut inside the long payload: the read fails and ends the iteration; it is not an OS failure.
  store.set_len(static_cast<std::uint64_t>(big) + 200);
  auto cut = iter_over(store, {{0, 0}});
  EXPECT_EQ(drain(cut).size(), 1u);
  EXPECT_EQ(cut.cur_lsn, std::optional<Lsn>(big));
  EXPECT_FALSE(cut.os_failure.has_value());

  // Cut right after the first message: zeroes read as a Corrupted kind.
  store.set_len(static_cast<std::uint64_t>(big));
  auto zeros = iter_over(store, {{0, 0}});
  EXPECT_EQ(drain(zeros).size(), 1u);
}

TEST(ReadSegmentMessage, BytesOutsideTheBufferAreAnError) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder seg(z, 0, -1);
  seg.add(MessageKind::InlineNode, 2, Bytes(200, 1));
  SegmentBuffer b{seg.bytes(), 100, 0};  // only 100 bytes were read
  auto r = read_segment_message(b, SEG_HEADER_LEN, 0, store.cfg());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().find("failed to fill buffer") != std::string::npos, true)
      << r.error().to_string();
  b.len = z;
  auto ok = read_segment_message(b, SEG_HEADER_LEN, 0, store.cfg());
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->is_inline());
  EXPECT_EQ(ok->bytes, Bytes(200, 1));
  // The wrong segment number reads as Corrupted.
  auto other = read_segment_message(b, SEG_HEADER_LEN, 1, store.cfg());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind, LogRead::Kind::Corrupted);
}

// The replay classifies messages in place in the segment it holds; that must give exactly what
// reading the same message from the file gives, for every kind, damage and cut of the bytes.
TEST(ReadSegmentMessage, AgreesWithReadingTheFileForEveryKindDamageAndCut) {
  ScratchStore store;
  const std::uint64_t z = store.seg();
  SegmentBuilder seg(z, 0, -1);
  std::vector<Lsn> at;
  at.push_back(seg.add(MessageKind::InlineLink, 2, kPayload));             // within 128 bytes
  at.push_back(seg.add(MessageKind::InlineNode, 3, Bytes(300, 4)));        // beyond them
  at.push_back(seg.add(MessageKind::InlineNode, 4, Bytes(300, 5), true));  // bad checksum
  at.push_back(seg.add(MessageKind::Canceled, 5, Bytes(20, 0)));
  at.push_back(seg.add(MessageKind::BatchManifest, 0, Bytes(8, 1)));
  at.push_back(seg.add(MessageKind::BatchManifest, 0, Bytes(9, 1)));       // impossible length
  at.push_back(seg.add_blob(MessageKind::BlobNode, 6, 12345));             // no blob file
  at.push_back(seg.add(MessageKind::Free, 7, {}));
  at.push_back(seg.next_lsn());
  seg.raw(Bytes{1, 2, 3, 4, 9, 0x7f, 0, 1});                               // unknown kind
  at.push_back(seg.cap());

  for (BlobReads blobs : {BlobReads::Read, BlobReads::Skip}) {
    for (std::size_t i = 0; i < at.size(); ++i) {
      const auto lid = static_cast<LogOffset>(at[i]);
      // Whole segment; cut 50 bytes into the message (the header's 128 bytes reach past the
      // end of what was read); cut 150 bytes in (inside a long payload).
      for (std::uint64_t cut : {z, lid + 50, lid + 150}) {
        if (cut > z) continue;
        store.write_at(0, seg.bytes());
        store.set_len(cut);
        Bytes read_bytes(seg.bytes().begin(), seg.bytes().begin() + static_cast<std::ptrdiff_t>(cut));
        // A buffer that ends with the read, and one of the whole segment zeroed beyond it.
        for (bool whole : {false, true}) {
          SegmentBuffer b{read_bytes, cut, 0};
          if (whole) b.buf.resize(z, 0);
          for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1}}) {
            auto mem = read_segment_message(b, lid, expected, store.cfg(), blobs);
            auto file = read_message(file_reader(*store.cfg().file), lid, SegmentNumber{expected},
                                     store.cfg().inner.inner(), blobs);
            const std::string where = "message " + std::to_string(i) + " cut " +
                                      std::to_string(cut) + " whole " + std::to_string(whole) +
                                      " expected " + std::to_string(expected);
            ASSERT_EQ(mem.ok(), file.ok()) << where;
            if (mem.ok()) {
              EXPECT_EQ(mem->debug(), file->debug()) << where;
            } else {
              // Only the texts differ: bytes beyond the read are the same end of input.
              ASSERT_TRUE(mem.error().is<Error::Io>()) << where;
              ASSERT_TRUE(file.error().is<Error::Io>()) << where;
              EXPECT_EQ(mem.error().as<Error::Io>().error.kind(), IoErrorKind::UnexpectedEof);
              EXPECT_EQ(file.error().as<Error::Io>().error.kind(), IoErrorKind::UnexpectedEof);
            }
          }
        }
      }
    }
  }
}
