/*
 * Checks the encoded form of a snapshot and the files that hold it. The content is an optional
 * lsn, an optional segment offset and then page states up to the end of the input; on disk its
 * length and CRC follow it. persist_snapshot goes through a temporary name ending in .generating,
 * and read_newest_snapshot takes the highest finished name, verifies the trailer and decodes. The
 * tests build that trailer themselves, so the writer and the reader are each held to the format
 * and not merely to each other.
 */
#include "pagecache/snapshot.hpp"

#include <gtest/gtest.h>

#include "log_fixture.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

PageEntry entry(Lsn lsn, std::uint64_t off, std::uint64_t size) {
  return PageEntry{lsn, DiskPointer::inline_at(off), size};
}

// Covers a page without fragments, one with two, a free page and a blob pointer. Within a page the
// lsns rise from the base on (50, 62, 102), the order that push_frag keeps. The file tests rely on
// the stable lsn: 8192 is 0x2000, which gives the file name.
Snapshot sample() {
  Snapshot s;
  s.stable_lsn = 8192;
  s.active_segment = 4096;
  s.pt.push_back(PagePresent{entry(20, 20, 30), {}});
  s.pt.push_back(PagePresent{entry(50, 50, 12), {entry(62, 62, 40), entry(102, 102, 40)}});
  s.pt.push_back(PageFree{140, DiskPointer::inline_at(140)});
  s.pt.push_back(PagePresent{PageEntry{160, DiskPointer::blob_at(160, 160), 29}, {}});
  return s;
}

Bytes encode(const Snapshot& s) { return serialize_snapshot_to_vec(s); }

Result<Snapshot> decode(const Bytes& b) {
  Cursor c(b);
  return deserialize_snapshot(c);
}

// Builds a whole snapshot file: content, eight length bytes, four CRC bytes, both numbers low byte
// first. Length and CRC cover the content alone, so they must be taken before the first push_back
// changes b.
Bytes snapshot_file_bytes(const Snapshot& s) {
  Bytes b = encode(s);
  std::uint64_t n = b.size();
  std::uint32_t crc = crc32(b);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return b;
}

}  // namespace

TEST(SnapshotForm, RoundTripsAndKnownBytes) {
  // The empty snapshot is nine zero bytes.
  EXPECT_EQ(encode(Snapshot{}), Bytes(9, 0));
  // Eight bytes for the missing lsn and one varint byte for the missing segment. The page table
  // has no count of its own, so an empty one adds nothing.
  auto empty = decode(Bytes(9, 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(snapshot_debug(*empty), "Snapshot { stable_lsn: None, active_segment: None, pt: [] }");

  Snapshot s = sample();
  Bytes b = encode(s);
  EXPECT_EQ(b.size(), snapshot_serialized_size(s));
  auto back = decode(b);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(snapshot_debug(*back), snapshot_debug(s));
  EXPECT_EQ(snapshot_debug(s),
            "Snapshot { stable_lsn: Some(8192), active_segment: Some(4096), pt: [Present { base: "
            "(20, Inline(20), 30), frags: [] }, Present { base: (50, Inline(50), 12), frags: [(62, "
            "Inline(62), 40), (102, Inline(102), 40)] }, Free(140, Inline(140)), Present { base: "
            "(160, Blob(160, 160), 29), frags: [] }] }");

  // stable lsn stored as v + 1, active segment as a varint x + 1.
  EXPECT_EQ(b[0], 0x01);
  // 8192 + 1 is 0x2001, stored low byte first as 01 20.
  EXPECT_EQ(b[1], 0x20);
  // Index 8 is the first byte after the fixed eight of the lsn.
  EXPECT_EQ(b[8], 249);  // 4097 takes the three-byte varint form

  // Negative stable lsns are stored as themselves.
  Snapshot neg;
  neg.stable_lsn = -5;
  auto nb = decode(encode(neg));
  ASSERT_TRUE(nb.ok());
  EXPECT_EQ(nb->stable_lsn, std::optional<Lsn>(-5));
}

// A page state starts with one byte that counts the base plus its fragments, so 1 is a bare base
// and 255 a base with 254 fragments. Zero is left for free pages, which have neither.
TEST(SnapshotForm, CountByteCoversBaseAndFragments) {
  PagePresent none{entry(1, 1, 1), {}};
  PagePresent full{entry(1, 1, 1), {}};
  for (Lsn i = 0; i < 254; ++i) full.frags.push_back(entry(2 + i, 2, 1));
  for (auto& [state, count] : {std::pair<PageState, int>{none, 1}, {full, 255}}) {
    Bytes b(page_state_serialized_size(state));
    Dest d(b);
    serialize_page_state(state, d);
    EXPECT_EQ(b[0], count);
    Cursor c(b);
    auto back = deserialize_page_state(c);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, state);
    EXPECT_TRUE(c.empty());
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One more fragment makes the count 256. Cut to a byte it would read as 0, a free page, so the
  // writer stops the process. The size function must still accept such a state, since it runs here
  // outside the death statement.
  full.frags.push_back(entry(999, 2, 1));
  Bytes b(page_state_serialized_size(full));
  Dest d(b);
  EXPECT_DEATH(serialize_page_state(full, d), "at most 254 fragments");
}

TEST(SnapshotForm, BadBytesAreCorruption) {
  Bytes good = encode(sample());
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The hand-written cases start with nine zero bytes, an empty header, where they reach the page
  // table. A present record then goes on with its count, eight lsn bytes, pointer tag, offset and
  // size, and each case breaks one of these steps.
  std::vector<Case> cases = {
      {"shorter than the stable lsn", Bytes(7, 0)},
      {"active segment varint cut", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 249, 1}},
      {"free record without its lsn", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, /*count*/ 0, 1, 2}},
      {"pointer tag 2", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 2, 20, 5}},
      {"pointer cut", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"entry size missing", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 20}},
      {"record cut inside a fragment", Bytes(good.begin(), good.end() - 3)},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    ASSERT_TRUE(r.error().is<Error::Corruption>()) << c.what;
    EXPECT_FALSE(r.error().as<Error::Corruption>().at.has_value()) << c.what;
  }

  // A record whose count promises more fragments than there are bytes ends cleanly at an entry
  // boundary.
  Bytes early{0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 20, 0, 0, 0, 0, 0, 0, 0, 0, 20, 5};
  // The count 3 promises two fragments after the base (lsn 20, Inline(20), size 5), but the input
  // ends there. The page is kept with no fragments, so a cut at an entry boundary cannot be
  // noticed by the decoder; the length and CRC of a file have to catch it.
  auto r = decode(early);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->pt.size(), 1u);
  EXPECT_EQ(std::get<PagePresent>(r->pt[0]).frags.size(), 0u);
}

TEST(SnapshotForm, PushFragKeepsLsnsIncreasing) {
  // A new entry is compared with the last fragment, or with the base while there is none, and is
  // dropped without an error unless its lsn is higher.
  PageState s = PagePresent{entry(10, 10, 5), {}};
  push_frag(s, entry(10, 11, 5));  // same lsn as the base: dropped
  push_frag(s, entry(15, 15, 5));
  push_frag(s, entry(12, 12, 5));  // below the last fragment: dropped
  push_frag(s, entry(20, 20, 5));
  EXPECT_EQ(std::get<PagePresent>(s).frags, (std::vector<PageEntry>{entry(15, 15, 5), entry(20, 20, 5)}));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A free page has no base to add to, so a push to it aborts instead of being dropped.
  PageState f = PageFree{3, DiskPointer::inline_at(3)};
  EXPECT_DEATH(push_frag(f, entry(4, 4, 1)), "pushed frags to Free\\(3, Inline\\(3\\)\\)");
}

TEST(SnapshotForm, FileNamesAndNextPosition) {
  // The lsn is written as 16 upper-case hex digits, and a negative one as its two's complement
  // bits. The fixed width makes names of non-negative lsns sort in the order of their numbers.
  EXPECT_EQ(snapshot_file_name(8192), "snap.0000000000002000");
  EXPECT_EQ(snapshot_file_name(0xA0000), "snap.00000000000A0000");
  EXPECT_EQ(snapshot_file_name(-1), "snap.FFFFFFFFFFFFFFFF");

  using Pos = std::pair<std::optional<LogOffset>, std::optional<Lsn>>;
  Snapshot fresh;
  EXPECT_EQ(recovered_next_position(fresh, 1024), Pos(std::nullopt, std::nullopt));
  Snapshot active;
  // With an active segment, writing resumes inside it at the lsn's distance into its segment: 3172
  // % 1024 = 100, so the offset is 5120 + 100 = 5220 and the lsn stays 3172.
  active.stable_lsn = 3 * 1024 + 100;
  active.active_segment = 5 * 1024;
  EXPECT_EQ(recovered_next_position(active, 1024), Pos(5 * 1024 + 100, 3 * 1024 + 100));
  Snapshot boundary;
  // Without an active segment there is no offset to resume at, and the lsn is rounded up to a
  // segment start: 3172 becomes 4096, while 4096 is already one and stays.
  boundary.stable_lsn = 3 * 1024 + 100;
  EXPECT_EQ(recovered_next_position(boundary, 1024), Pos(std::nullopt, 4 * 1024));
  boundary.stable_lsn = 4 * 1024;
  EXPECT_EQ(recovered_next_position(boundary, 1024), Pos(std::nullopt, 4 * 1024));
}

TEST(SnapshotFiles, WriteThenReadAndOldFilesGo) {
  ScratchStore store;
  {
    // A store without snapshots is a success with no value, which callers must tell apart from a
    // failed read.
    auto none = read_newest_snapshot(store.cfg());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  Snapshot s = sample();
  // An older snapshot and a leftover of an interrupted write.
  write_file(store.dir / "snap.0000000000001000", snapshot_file_bytes(Snapshot{}));
  write_file(store.dir / "snap.0000000000003000.generating", Bytes(100, 0xEE));

  ASSERT_TRUE(persist_snapshot(store.cfg(), s).ok());
  // The older finished snapshot is gone, but the .generating file stays although its number is
  // higher; the read below must pass over it too.
  EXPECT_EQ(store.snapshot_names(),
            (std::vector<std::string>{"snap.0000000000002000", "snap.0000000000003000.generating"}));
  EXPECT_EQ(read_file(store.dir / "snap.0000000000002000"), snapshot_file_bytes(s));

  auto back = read_newest_snapshot(store.cfg());
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(snapshot_debug(**back), snapshot_debug(s));
}

TEST(SnapshotFiles, LeftoverOfTheSameNameIsReplacedWhole) {
  ScratchStore store;
  // A longer leftover would leave its tail behind the new content and hide the trailer.
  write_file(store.dir / "snap.0000000000002000.generating", Bytes(4096, 0x5A));
  ASSERT_TRUE(persist_snapshot(store.cfg(), sample()).ok());
  auto back = read_newest_snapshot(store.cfg());
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(snapshot_debug(**back), snapshot_debug(sample()));
}

TEST(SnapshotFiles, NewestNameWinsAndTornFilesAreIgnored) {
  ScratchStore store;
  Snapshot older;
  older.stable_lsn = 0x1000 - 1;
  Snapshot newer;
  // The lsn inside is one below the number in the file name. The read still succeeds, so the name
  // alone decides which file is newest and is not held against the content.
  newer.stable_lsn = 0xA0000 - 1;
  write_file(store.dir / "snap.0000000000001000", snapshot_file_bytes(older));
  write_file(store.dir / "snap.00000000000A0000", snapshot_file_bytes(newer));
  // A torn write that never got renamed.
  write_file(store.dir / "snap.00000000000B0000.generating", Bytes(7, 1));
  auto r = read_newest_snapshot(store.cfg());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->stable_lsn, newer.stable_lsn);
  // The reader leaves the older file alone.
  EXPECT_EQ(store.snapshot_names().size(), 3u);
}

// The newest file is damaged in each case while a good older one lies beside it. The read must
// fail instead of falling back, since the older snapshot would silently pass for the current
// state.
TEST(SnapshotFiles, DamagedNewestFileFailsTheRead) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes bad_crc = snapshot_file_bytes(sample());
  // Flips a content bit after the CRC was taken, so the length still fits and the checksum does
  // not.
  bad_crc[3] ^= 0x40;
  Bytes undecodable = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};  // ends inside a record
  {
    // Length 12 and a matching CRC let this content through the trailer checks, so only decoding
    // can fail: the count byte 1 is followed by two of the eight lsn bytes. The CRC is taken
    // before the trailer is appended to the same vector.
    std::uint32_t crc = crc32(undecodable);
    for (int i = 0; i < 8; ++i) undecodable.push_back(i == 0 ? 12 : 0);
    for (int i = 0; i < 4; ++i) undecodable.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  Bytes thirteen(13, 0);  // one content byte whose CRC cannot match the stored zeroes
  // Twelve bytes are just the size of the trailer, with no content in front of it.
  std::vector<Case> cases = {{"12 bytes", Bytes(12, 0)}, {"13 bytes", thirteen},
                             {"crc mismatch", bad_crc}, {"content does not decode", undecodable}};
  for (const auto& c : cases) {
    ScratchStore store;
    write_file(store.dir / "snap.0000000000000100", snapshot_file_bytes(Snapshot{}));
    write_file(store.dir / "snap.0000000000000200", c.bytes);
    auto r = read_newest_snapshot(store.cfg());
    ASSERT_FALSE(r.ok()) << c.what;
    ASSERT_TRUE(r.error().is<Error::Corruption>()) << c.what;
    EXPECT_FALSE(r.error().as<Error::Corruption>().at.has_value());
    // Nothing is repaired or removed.
    EXPECT_EQ(store.snapshot_names().size(), 2u) << c.what;
  }
}

TEST(SnapshotFiles, EmptySnapshotFileIs21Bytes) {
  ScratchStore store;
  Snapshot s;
  s.stable_lsn = 0;  // persisted under the name of lsn 0
  ASSERT_TRUE(persist_snapshot(store.cfg(), s).ok());
  Bytes b = read_file(store.dir / "snap.0000000000000000");
  // 9 content bytes, 8 for the length and 4 for the CRC. Lsn 0 is stored as 1, so it must come
  // back as 0 and not as a missing lsn.
  EXPECT_EQ(b.size(), 21u);
  EXPECT_EQ(b[9], 9u);  // the length field follows the nine content bytes
  auto r = read_newest_snapshot(store.cfg());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->stable_lsn, std::optional<Lsn>(0));
}
