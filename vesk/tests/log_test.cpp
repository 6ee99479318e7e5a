// Round trips through the log: reserve, complete or abort, seal, write out, read back by disk
// pointer; what the file holds afterwards; and how damage to it is classified.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "log_fixture.hpp"
#include "wal_fixture.hpp"
#include "pagecache/blob_io.hpp"
#include "serialization.hpp"

using namespace vesk;
using namespace vesk::wal_testing;

namespace {

Meta big_meta(std::size_t names) {
  Meta m;
  for (std::size_t i = 0; i < names; ++i) {
    std::string name = "tree-" + std::to_string(i);
    m.inner[IVec::from_slice(std::string_view(name))] = i + 2;
  }
  return m;
}

std::uint64_t counter_of(const LogRead& r) {
  Cursor c(r.bytes);
  auto v = deserialize_varint(c);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : 0;
}

class LogTest : public LogFixture {};

}  // namespace

TEST_F(LogTest, FreshLogStartsWithASegmentHeaderAtLsnZero) {
  start(1024);
  auto buf = iobufs()->current();
  EXPECT_EQ(buf->lsn, 0);
  EXPECT_EQ(buf->lid, 0u);
  EXPECT_EQ(buf->header.load(), SEG_HEADER_LEN);
  EXPECT_EQ(buf->stamped_max_stable_lsn, -1);
  EXPECT_EQ(iobufs()->stable_lsn.load(), -1);
  EXPECT_EQ(iobufs()->highest_reserved_lsn.load(), -1);
  EXPECT_EQ(iobufs()->max_header_stable_lsn->load(), 0);
  SegmentHeader h = decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(buf->bytes(), SEG_HEADER_LEN));
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.lsn, 0);
  EXPECT_EQ(h.max_stable_lsn, -1);
  // Nothing claimed yet: a flush has nothing to wait for.
  auto f = iobufs_flush(iobufs());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, 0u);
}

TEST_F(LogTest, CompletedMessagesReadBackAfterAFlush) {
  start(1024, /*temporary=*/false);
  auto r1 = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 4242);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->lsn(), 20);
  EXPECT_EQ(r1->pointer(), DiskPointer::inline_at(20));
  auto done1 = reservation_complete(std::move(r1).value());
  ASSERT_TRUE(done1.ok());
  EXPECT_EQ(done1->first, 20);

  auto r2 = reserve_free(*log_, LogKind::Free, 7);
  ASSERT_TRUE(r2.ok());
  std::uint64_t free_size = r2->log_size();
  auto done2 = reservation_complete(std::move(r2).value());
  ASSERT_TRUE(done2.ok());

  auto flushed = iobufs_flush(iobufs());
  ASSERT_TRUE(flushed.ok()) << flushed.error().to_string();
  EXPECT_GT(*flushed, 0u);
  EXPECT_EQ(iobufs()->stable_lsn.load(), iobufs()->highest_reserved_lsn.load());

  auto read1 = log_read(*log_, COUNTER_PID, done1->first, done1->second);
  ASSERT_TRUE(read1.ok());
  ASSERT_TRUE(read1->is_inline()) << read1->debug();
  EXPECT_EQ(read1->header.kind, MessageKind::Counter);
  EXPECT_EQ(read1->header.pid, COUNTER_PID);
  EXPECT_EQ(counter_of(*read1), 4242u);

  auto read2 = log_read(*log_, 7, done2->first, done2->second);
  ASSERT_TRUE(read2.ok());
  ASSERT_TRUE(read2->is_inline());
  EXPECT_EQ(read2->header.kind, MessageKind::Free);
  EXPECT_EQ(read2->size, free_size);

  // The file holds the segment header and both messages with valid checksums.
  auto hdr = read_segment_header(*config_->file, 0);
  ASSERT_TRUE(hdr.ok());
  EXPECT_TRUE(hdr->ok);
  EXPECT_EQ(hdr->lsn, 0);
}

TEST_F(LogTest, ReadWaitsForTheBufferHoldingTheItem) {
  start(1024);
  auto r = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 9);
  ASSERT_TRUE(r.ok());
  auto done = reservation_complete(std::move(r).value());
  ASSERT_TRUE(done.ok());
  // Not sealed yet: the read seals the current buffer and waits for its write.
  auto read = log_read(*log_, COUNTER_PID, done->first, done->second);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->is_inline());
  EXPECT_EQ(counter_of(*read), 9u);
}

TEST_F(LogTest, AbortedAndDroppedReservationsStayAsCanceledMessages) {
  start(1024);
  auto a = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 1);
  ASSERT_TRUE(a.ok());
  std::uint64_t a_size = a->log_size();
  auto aborted = reservation_abort(std::move(a).value());
  ASSERT_TRUE(aborted.ok());
  std::optional<std::pair<Lsn, DiskPointer>> dropped;
  {
    auto d = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 2);
    ASSERT_TRUE(d.ok());
    dropped.emplace(d->lsn(), d->pointer());
  }
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  for (auto [lsn, ptr] : {*aborted, *dropped}) {
    auto read = read_message(file_reader(*config_->file), ptr.lid(),
                             SegmentNumber{static_cast<std::uint64_t>(lsn) / 1024}, inner());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->kind, LogRead::Kind::Canceled) << read->debug();
    EXPECT_EQ(read->size, a_size);
  }
}

TEST_F(LogTest, BlobItemsGoToTheirOwnFileAndAbortRemovesIt) {
  start(256);
  // With 256-byte segments only 12 bytes stay inline; one more goes to a blob.
  Meta small = big_meta(0);
  Meta large = big_meta(20);
  ASSERT_FALSE(over_blob_threshold(12, 256));
  ASSERT_TRUE(over_blob_threshold(13, 256));

  auto r = reserve_meta(*log_, LogKind::Replace, META_PID, large);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->pointer().is_blob());
  Lsn blob = r->pointer().blob().second;
  EXPECT_EQ(blob, r->lsn());
  EXPECT_TRUE(std::filesystem::exists(blob_path(inner(), blob)));
  auto done = reservation_complete(std::move(r).value());
  ASSERT_TRUE(done.ok());

  auto read = log_read(*log_, META_PID, done->first, done->second);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->is_blob()) << read->debug();
  EXPECT_EQ(read->size, 0u);
  EXPECT_EQ(read->header.kind, MessageKind::BlobMeta);
  EXPECT_EQ(read->header.len, 0u);
  EXPECT_EQ(read->bytes, serialize_meta_to_vec(large));

  // Read through the message itself: the blob's bytes and the message's own size.
  auto msg = read_message(file_reader(*config_->file), done->second.lid(), SegmentNumber{0}, inner());
  ASSERT_TRUE(msg.ok());
  ASSERT_TRUE(msg->is_blob());
  EXPECT_EQ(msg->header.len, 8u);
  EXPECT_EQ(msg->bytes, serialize_meta_to_vec(large));

  auto again = reserve_meta(*log_, LogKind::Replace, META_PID, large);
  ASSERT_TRUE(again.ok());
  Lsn doomed = again->pointer().blob().second;
  ASSERT_TRUE(reservation_abort(std::move(again).value()).ok());
  EXPECT_FALSE(std::filesystem::exists(blob_path(inner(), doomed)));

  // A re-logged blob keeps its file, also when the re-logging is aborted.
  auto rewrite = reserve_blob_rewrite(*log_, META_PID, blob);
  ASSERT_TRUE(rewrite.ok());
  EXPECT_TRUE(rewrite->is_blob_rewrite());
  EXPECT_EQ(rewrite->pointer().blob().second, blob);
  ASSERT_TRUE(reservation_abort(std::move(rewrite).value()).ok());
  EXPECT_TRUE(std::filesystem::exists(blob_path(inner(), blob)));

  // A deleted blob file reads as a dangling blob message.
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  std::filesystem::remove(blob_path(inner(), blob));
  auto dangling = read_message(file_reader(*config_->file), done->second.lid(), SegmentNumber{0}, inner());
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(dangling->kind, LogRead::Kind::DanglingBlob);

  auto inline_meta = reserve_meta(*log_, LogKind::Replace, META_PID, small);
  ASSERT_TRUE(inline_meta.ok());
  EXPECT_TRUE(inline_meta->pointer().is_inline());
}

TEST_F(LogTest, DamagedMessagesReadAsCorrupted) {
  start(1024);
  auto r = reserve_counter(*log_, LogKind::Replace, 5, 77);
  ASSERT_TRUE(r.ok());
  auto done = reservation_complete(std::move(r).value());
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  const LogOffset lid = done->second.lid();
  const std::uint64_t size = 8 + 1;  // header of 8 bytes, one varint byte
  Bytes good = read_file(*config_->file, lid, size);
  auto reader = file_reader(*config_->file);

  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  for (const Case& c : {Case{"payload byte", 8, 78}, Case{"checksum byte", 0, 0},
                        Case{"pid byte", 7, 6}, Case{"kind byte", 4, 0}}) {
    Bytes bad = good;
    bad[c.at] = c.value;
    ASSERT_TRUE(pwrite_all(*config_->file, bad, lid).ok());
    auto read = read_message(reader, lid, SegmentNumber{0}, inner());
    ASSERT_TRUE(read.ok()) << c.what;
    EXPECT_EQ(read->kind, LogRead::Kind::Corrupted) << c.what;
  }
  // A length reaching past the segment's end is judged before anything else is read.
  MessageHeader too_long{0, MessageKind::Counter, SegmentNumber{0}, 5, 2000};
  ASSERT_TRUE(pwrite_all(*config_->file, message_header_to_bytes(too_long), lid).ok());
  auto long_read = read_message(reader, lid, SegmentNumber{0}, inner());
  ASSERT_TRUE(long_read.ok());
  EXPECT_EQ(long_read->kind, LogRead::Kind::Corrupted);

  ASSERT_TRUE(pwrite_all(*config_->file, good, lid).ok());
  // Intact bytes, but expected in another segment.
  auto other = read_message(reader, lid, SegmentNumber{1}, inner());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind, LogRead::Kind::Corrupted);
  auto fine = read_message(reader, lid, SegmentNumber{0}, inner());
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->is_inline());
}

TEST_F(LogTest, FullSegmentsEndInACapAndTheLogMovesOn) {
  start(256);
  std::vector<std::pair<Lsn, DiskPointer>> written;
  for (std::uint64_t i = 0; i < 60; ++i) {
    auto r = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 1000 + i);
    ASSERT_TRUE(r.ok());
    // No message starts in the last 31 bytes of a segment.
    EXPECT_GE(256 - static_cast<std::uint64_t>(r->lsn()) % 256, 32u);
    auto done = reservation_complete(std::move(r).value());
    ASSERT_TRUE(done.ok());
    written.push_back(*done);
  }
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  EXPECT_GT(written.back().first, 256 * 2);
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto read = log_read(*log_, COUNTER_PID, written[i].first, written[i].second);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->is_inline()) << i << " " << read->debug();
    EXPECT_EQ(counter_of(*read), 1000 + i);
  }
  // Behind the last message of the first segment lies a Cap reaching to the segment's end, or
  // zeros when fewer than 32 bytes were left.
  Lsn last_in_first = 0;
  std::uint64_t last_size = 0;
  for (auto& [lsn, ptr] : written)
    if (lsn < 256) last_in_first = lsn, last_size = 11;
  std::uint64_t tail = last_in_first + last_size;
  ASSERT_LE(tail, 256u);
  if (256 - tail >= 32) {
    auto cap = read_message(file_reader(*config_->file), tail, SegmentNumber{0}, inner());
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(cap->kind, LogRead::Kind::Cap);
  } else {
    Bytes zeros = read_file(*config_->file, tail, 256 - tail);
    EXPECT_EQ(zeros, Bytes(256 - tail, 0));
  }
  // The second segment starts with its own header.
  auto second = read_segment_header(*config_->file, 256);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->ok);
  EXPECT_EQ(second->lsn, 256);
}

TEST_F(LogTest, ConcurrentWritersAllReadBack) {
  // Small segments make the writers race across many segment ends; every tenth item is a META
  // record, which goes to a blob file when it is too large for the segment size.
  for (std::uint64_t segment_size : {256u, 4096u}) {
    SCOPED_TRACE(segment_size);
    start(segment_size);
    constexpr int kThreads = 6;
    constexpr int kEach = 150;
    struct Written {
      Lsn lsn;
      DiskPointer ptr;
      int i;
    };
    std::vector<std::vector<Written>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto guard = pin();
          PageId pid = 100 + static_cast<PageId>(t);
          const bool blob = i % 10 == 5;
          Result<Reservation> r =
              blob ? reserve_meta(*log_, LogKind::Replace, META_PID, big_meta(static_cast<std::size_t>(t + 2)))
                          : reserve_counter(*log_, LogKind::Replace, pid,
                                            static_cast<std::uint64_t>(t * 100000 + i));
          ASSERT_TRUE(r.ok());
          if (i % 7 == 3) {
            ASSERT_TRUE(reservation_abort(std::move(r).value()).ok());
            continue;
          }
          // Reported as the page cache does, so the accountant never takes a segment that
          // still holds these items for empty and reuses it.
          sa_defer_mark_link(*iobufs(), blob ? META_PID : pid,
                             CacheInfo{0, r->lsn(), r->pointer(), r->log_size()});
          auto done = reservation_complete(std::move(r).value());
          ASSERT_TRUE(done.ok());
          got[t].push_back(Written{done->first, done->second, i});
          if (i % 50 == 0) {
            ASSERT_TRUE(roll_iobuf(iobufs()).ok());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(iobufs_flush(iobufs()).ok());
    std::set<Lsn> seen;
    for (int t = 0; t < kThreads; ++t) {
      for (const Written& w : got[t]) {
        EXPECT_TRUE(seen.insert(w.lsn).second);
        bool blob = w.i % 10 == 5;
        auto read = log_read(*log_, blob ? META_PID : 100 + t, w.lsn, w.ptr);
        ASSERT_TRUE(read.ok());
        if (blob) {
          auto expected = serialize_meta_to_vec(big_meta(static_cast<std::size_t>(t + 2)));
          EXPECT_EQ(read->is_blob(), over_blob_threshold(expected.size(), segment_size)) << read->debug();
          EXPECT_EQ(read->bytes, expected);
        } else {
          ASSERT_TRUE(read->is_inline()) << read->debug();
          EXPECT_EQ(read->header.pid, static_cast<PageId>(100 + t));
          EXPECT_EQ(counter_of(*read), static_cast<std::uint64_t>(t * 100000 + w.i));
        }
      }
    }
    log_.reset();
    TearDown();
  }
}

TEST_F(LogTest, ARestartedLogContinuesWhereTheSnapshotSaysAndOldItemsStayReadable) {
  start(1024);
  std::vector<std::pair<Lsn, DiskPointer>> old;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto r = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 50 + i);
    ASSERT_TRUE(r.ok());
    auto done = reservation_complete(std::move(r).value());
    ASSERT_TRUE(done.ok());
    old.push_back(*done);
  }
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  Lsn next = iobufs()->highest_reserved_lsn.load() + 1;
  log_.reset();

  // Inside the active segment: no new segment header, the buffer starts at the recovered spot.
  Snapshot inside;
  inside.stable_lsn = next;
  inside.active_segment = 0;
  auto resumed = log_start(*config_, inside);
  ASSERT_TRUE(resumed.ok());
  log_.emplace(std::move(resumed).value());
  auto buf = iobufs()->current();
  EXPECT_EQ(buf->lsn, next);
  EXPECT_EQ(buf->base, static_cast<std::uint64_t>(next));
  EXPECT_EQ(buf->capacity, 1024 - static_cast<std::uint64_t>(next));
  EXPECT_EQ(buf->header.load(), 0u);
  auto r = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 99);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lsn(), next);
  auto done = reservation_complete(std::move(r).value());
  ASSERT_TRUE(done.ok());
  old.push_back(*done);
  for (std::size_t i = 0; i < old.size(); ++i) {
    auto read = log_read(*log_, COUNTER_PID, old[i].first, old[i].second);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->is_inline()) << read->debug();
    EXPECT_EQ(counter_of(*read), i < 3 ? 50 + i : 99);
  }
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  next = iobufs()->highest_reserved_lsn.load() + 1;
  log_.reset();

  // Without an active segment the log takes a fresh one at the next boundary.
  Snapshot fresh;
  fresh.stable_lsn = next;
  fresh.pt.push_back(PagePresent{PageEntry{old.back().first, old.back().second, 9}, {}});
  auto again = log_start(*config_, fresh);
  ASSERT_TRUE(again.ok());
  log_.emplace(std::move(again).value());
  buf = iobufs()->current();
  EXPECT_EQ(buf->lsn, 1024);
  EXPECT_EQ(buf->base, 0u);
  EXPECT_EQ(buf->header.load(), SEG_HEADER_LEN);
  EXPECT_EQ(buf->lid % 1024, 0u);
  EXPECT_NE(buf->lid, 0u);  // segment 0 still holds live data
}

namespace {

// A log held in memory that counts the reads made of it; the data ends where `bytes` ends.
struct MemoryLog {
  Bytes bytes;
  int reads = 0;

  LogReader reader() {
    return LogReader{
        [this](std::span<std::uint8_t> buf, LogOffset at) -> Result<std::size_t> {
          ++reads;
          const std::size_t n =
              at >= bytes.size() ? 0 : std::min<std::size_t>(buf.size(), bytes.size() - at);
          if (n > 0) std::memcpy(buf.data(), bytes.data() + at, n);
          return n;
        },
        [this](std::span<std::uint8_t> buf, LogOffset at) -> Result<void> {
          ++reads;
          if (at + buf.size() > bytes.size())
            return Error::io(
                IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
          std::memcpy(buf.data(), bytes.data() + at, buf.size());
          return {};
        }};
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

}  // namespace

// Reading a message whose whole length is known takes one read and must come to exactly what
// the window read comes to, whatever the length claims and whatever state the bytes are in.
TEST_F(LogTest, SizedReadAgreesWithTheWindowReadInOneRead) {
  constexpr std::uint64_t z = 2048;
  start(z);
  vesk::testing::SegmentBuilder seg(z, 0, -1);
  struct Message {
    const char* what;
    LogOffset lid;
    std::uint64_t size;
  };
  std::vector<Message> messages;
  auto add = [&](const char* what, MessageKind kind, std::size_t len, bool corrupt_crc = false) {
    const LogOffset lid = static_cast<LogOffset>(seg.next_lsn());
    seg.add(kind, 9, pattern(len), corrupt_crc);
    messages.push_back(Message{what, lid, seg.next_lsn() - lid});
  };
  add("small link", MessageKind::InlineLink, 40);
  add("ends at the window's end", MessageKind::InlineNode, 128 - 8);
  add("one byte past the window", MessageKind::InlineNode, 129 - 8);
  add("long node", MessageKind::InlineNode, 400);
  add("bad checksum, long", MessageKind::InlineNode, 300, /*corrupt_crc=*/true);
  add("canceled", MessageKind::Canceled, 150);
  add("empty free", MessageKind::Free, 0);
  ASSERT_EQ(
      message_header_len(MessageHeader{0, MessageKind::InlineNode, SegmentNumber{0}, 9, 121}), 8u)
      << "the window cases above assume an 8-byte header";
  // A header whose length runs past the segment's end.
  const LogOffset too_long = static_cast<LogOffset>(seg.next_lsn());
  seg.raw(message_header_to_bytes(
      MessageHeader{0, MessageKind::InlineNode, SegmentNumber{0}, 9, 2000}));
  messages.push_back(Message{"length past the segment", too_long, 2008});

  const std::vector<std::pair<const char*, SegmentNumber>> setups = {
      {"intact", SegmentNumber{0}},
      {"another segment's number expected", SegmentNumber{1}},
  };
  for (const auto& [setup, expected] : setups) {
    for (const Message& m : messages) {
      // Right, unknown, too short, too long, and one no message in a segment could have.
      for (std::uint64_t hint :
           {m.size, std::uint64_t{0}, std::uint64_t{5}, m.size + 50, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(std::string(setup) + ", " + m.what + ", hint " + std::to_string(hint));
        MemoryLog window_log{seg.bytes()};
        MemoryLog sized_log{seg.bytes()};
        auto want = read_message(window_log.reader(), m.lid, expected, inner());
        ReadBuffer buf;
        auto got = read_message_sized(sized_log.reader(), m.lid, expected,
                                      inner(), hint, buf);
        ASSERT_EQ(want.ok(), got.ok());
        if (!want.ok()) continue;
        EXPECT_EQ(got->kind, want->kind);
        EXPECT_EQ(got->header, want->header);
        EXPECT_EQ(got->size, want->size);
        if (want->is_inline()) {
          EXPECT_TRUE(got->bytes.empty());
          EXPECT_EQ(Bytes(buf.payload().begin(), buf.payload().end()), want->bytes);
        }
        if (hint >= m.size) {
          EXPECT_EQ(sized_log.reads, 1);
        }
      }
    }
  }
}

// The data ends inside a message: the window read pads with zeros and needs the rest by an
// exact read, and the single read must refuse the message in the same way.
TEST_F(LogTest, SizedReadRefusesAMessageCutShortAsTheWindowReadDoes) {
  constexpr std::uint64_t z = 1024;
  start(z);
  vesk::testing::SegmentBuilder seg(z, 0, -1);
  const LogOffset small = static_cast<LogOffset>(seg.next_lsn());
  seg.add(MessageKind::InlineLink, 9, pattern(60));
  const LogOffset long_node = static_cast<LogOffset>(seg.next_lsn());
  seg.add(MessageKind::InlineNode, 9, pattern(500));
  const std::uint64_t end = seg.next_lsn();
  const std::uint64_t small_size = static_cast<std::uint64_t>(long_node - small);
  const std::uint64_t long_size = end - static_cast<std::uint64_t>(long_node);
  struct Case {
    const char* what;
    LogOffset lid;
    std::uint64_t size;
    std::uint64_t data_end;
    bool fails;  // an error rather than a Corrupted read
  };
  const Case cases[] = {
      {"small message, last byte missing", small, small_size, small + small_size - 1, false},
      {"small message, header only", small, small_size, small + 8, false},
      {"long message, last byte missing", long_node, long_size, end - 1, true},
      {"long message, inside its first window", long_node, long_size, long_node + 100, true},
      {"nothing at all", long_node, long_size, long_node, false},
  };
  for (const Case& c : cases) {
    for (std::uint64_t hint : {c.size, std::uint64_t{0}}) {
      SCOPED_TRACE(std::string(c.what) + ", hint " + std::to_string(hint));
      Bytes cut(seg.bytes().begin(), seg.bytes().begin() + static_cast<std::ptrdiff_t>(c.data_end));
      MemoryLog window_log{cut};
      MemoryLog sized_log{cut};
      auto want = read_message(window_log.reader(), c.lid, SegmentNumber{0}, inner());
      ReadBuffer buf;
      auto got = read_message_sized(sized_log.reader(), c.lid, SegmentNumber{0},
                                    inner(), hint, buf);
      if (c.fails) {
        ASSERT_FALSE(want.ok());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().debug(), want.error().debug());
      } else {
        // Either the zero padding spoils the checksum or the header cannot be decoded.
        ASSERT_EQ(got.ok(), want.ok());
        if (want.ok()) {
          EXPECT_EQ(want->kind, LogRead::Kind::Corrupted);
          EXPECT_EQ(got->kind, LogRead::Kind::Corrupted);
        } else {
          EXPECT_EQ(got.error().debug(), want.error().debug());
        }
      }
    }
  }
}
