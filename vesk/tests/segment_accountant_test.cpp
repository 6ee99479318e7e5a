// The segment accountant: handing out, freeing and cutting off segments, and the accounting that
// deactivates, drains and frees them as pages are replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pagecache/blob_io.hpp"
#include "pagecache/segment.hpp"
#include "wal_fixture.hpp"

using namespace vesk;
using namespace vesk::wal_testing;

namespace {

class SaTest : public ::testing::Test {
 protected:
  void open(std::uint64_t segment_size, std::uint64_t file_len = 0) {
    dir_ = make_scratch_dir();
    config_.emplace(open_scratch(dir_, segment_size));
    if (file_len > 0) {
      ASSERT_TRUE(config_->file->set_len(file_len).ok());
    }
    z_ = segment_size;
  }
  std::unique_ptr<SA> init(const Snapshot& snapshot = Snapshot{}) {
    auto sa = SA::initialize(*config_, snapshot, std::make_shared<ToCleanMap>());
    EXPECT_TRUE(sa.ok()) << (sa.ok() ? "" : sa.error().to_string());
    return sa.ok() ? std::move(sa).value() : nullptr;
  }
  void TearDown() override {
    // The configuration record goes after the file in a holder's release, so wait for both.
    while (config_ && (config_->file.use_count() > 1 || config_->inner.use_count() > 1))
      std::this_thread::yield();
    config_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CacheInfo info(Lsn lsn, LogOffset lid, std::uint64_t size) {
    return CacheInfo{0, lsn, DiskPointer::inline_at(lid), size};
  }

  std::filesystem::path dir_;
  std::optional<RunningConfig> config_;
  std::uint64_t z_ = 0;
};

PageState present(Lsn lsn, LogOffset lid, std::uint64_t size) {
  return PagePresent{PageEntry{lsn, DiskPointer::inline_at(lid), size}, {}};
}

}  // namespace

TEST_F(SaTest, AnEmptyFileHandsOutSegmentZeroFirst) {
  open(1024);
  auto sa = init();
  ASSERT_TRUE(sa);
  EXPECT_TRUE(sa->segments().empty());
  EXPECT_EQ(sa->tip(), 0u);
  EXPECT_TRUE(sa->free_list().empty());
  auto lid = sa->next(0);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, 0u);
  EXPECT_EQ(sa->tip(), 1024u);
  ASSERT_EQ(sa->segments().size(), 1u);
  EXPECT_TRUE(sa->segments()[0].is_active());
  EXPECT_EQ(sa->segments()[0].lsn(), 0);
  EXPECT_EQ(sa->ordering().at(0), 0u);
}

TEST_F(SaTest, UnreferencedSegmentsAreFreedAndTheTailIsCutOff) {
  // Two and a half segments, none referenced: the partial one counts as a whole segment.
  open(1024, 2 * 1024 + 512);
  auto sa = init();
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->segments().size(), 3u);
  // One free segment always stays listed; the others at the end of the file are cut off.
  EXPECT_EQ(sa->free_list(), std::set<LogOffset>({0}));
  EXPECT_EQ(sa->tip(), 1024u);
  // The zero fill of the freed segments does not write the cut-off ones back.
  auto len = config_->file->len();
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 1024u);
  auto again = sa->next(0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  auto grown = sa->next(1024);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(*grown, 1024u);
  EXPECT_EQ(sa->tip(), 2048u);
}

TEST_F(SaTest, ReferencedSegmentsStayActiveAndTheLowestFreeOneIsReusedFirst) {
  open(1024, 4 * 1024);
  Snapshot snap;
  snap.stable_lsn = 2 * 1024 + 200;
  snap.pt.push_back(present(20, 20, 100));             // segment 0
  snap.pt.push_back(present(2 * 1024 + 20, 2 * 1024 + 20, 50));  // segment 2
  auto sa = init(snap);
  ASSERT_TRUE(sa);
  EXPECT_TRUE(sa->segments()[0].is_active());
  EXPECT_TRUE(sa->segments()[2].is_active());
  EXPECT_EQ(sa->ordering().at(0), 0u);
  EXPECT_EQ(sa->ordering().at(2048), 2048u);
  // Segment 3 was cut off, segment 1 stays listed.
  EXPECT_EQ(sa->free_list(), std::set<LogOffset>({1024}));
  EXPECT_EQ(sa->tip(), 3u * 1024);
  auto lid = sa->next(3 * 1024);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, 1024u);
  // Its bytes were overwritten with zeros at start.
  EXPECT_EQ(read_file(*config_->file, 1024, 1024), Bytes(1024, 0));
}

TEST_F(SaTest, AnActiveSegmentBeyondTheFileIsCorruption) {
  open(1024, 1024);
  Snapshot at_end;
  at_end.stable_lsn = 1024 + 40;
  at_end.active_segment = 1024;
  auto sa = init(at_end);
  ASSERT_TRUE(sa);
  EXPECT_TRUE(sa->segments()[1].is_active());

  Snapshot beyond;
  beyond.stable_lsn = 2048 + 40;
  beyond.active_segment = 2048;
  auto bad = SA::initialize(*config_, beyond, std::make_shared<ToCleanMap>());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<Error::Corruption>());
}

TEST_F(SaTest, StabilizeDeactivatesTheSegmentsTheDurableLogPassed) {
  open(1024);
  auto sa = init();
  for (Lsn l : {0, 1024, 2048}) ASSERT_TRUE(sa->next(l).ok());
  for (PageId p = 2; p < 5; ++p) sa->mark_link(p, info(static_cast<Lsn>((p - 2) * 1024 + 20), (p - 2) * 1024 + 20, 900));

  ASSERT_TRUE(sa->stabilize(1000).ok());  // inside segment 0: nothing yet
  EXPECT_TRUE(sa->segments()[0].is_active());
  ASSERT_TRUE(sa->stabilize(1024 + 5).ok());
  EXPECT_TRUE(sa->segments()[0].is_inactive());
  EXPECT_TRUE(sa->segments()[1].is_active());
  EXPECT_EQ(sa->max_stabilized_lsn(), 0);
  ASSERT_TRUE(sa->stabilize(1024 + 5).ok());  // again: nothing changes
  EXPECT_EQ(sa->max_stabilized_lsn(), 0);
  ASSERT_TRUE(sa->stabilize(2048).ok());
  EXPECT_TRUE(sa->segments()[1].is_inactive());
  EXPECT_TRUE(sa->segments()[2].is_active());
}

TEST_F(SaTest, HalfEmptyInactiveSegmentsAreSentToCleaning) {
  struct Case {
    std::uint64_t rss;
    bool drained;
  };
  for (const Case& c : {Case{130, true}, Case{131, false}}) {
    SCOPED_TRACE(c.rss);
    open(256);
    auto sa = init();
    ASSERT_TRUE(sa->next(0).ok());
    ASSERT_TRUE(sa->next(256).ok());
    sa->mark_link(7, info(20, 20, c.rss));
    ASSERT_TRUE(sa->stabilize(256 + 5).ok());
    EXPECT_EQ(sa->segments()[0].is_draining(), c.drained);
    EXPECT_EQ(sa->segments()[0].is_inactive(), !c.drained);
    auto pick = sa->to_clean()->pick_page_to_relocate();
    if (c.drained) {
      ASSERT_TRUE(pick.has_value());
      EXPECT_EQ(*pick, (std::pair<PageId, LogOffset>{7, 0}));
    } else {
      EXPECT_FALSE(pick.has_value());
    }
    sa.reset();
    TearDown();
  }
}

TEST_F(SaTest, AReplacedSegmentIsFreedOnceItsReplacementIsDurable) {
  open(1024);
  auto sa = init();
  ASSERT_TRUE(sa->next(0).ok());
  ASSERT_TRUE(sa->next(1024).ok());
  sa->mark_link(5, info(20, 20, 600));
  ASSERT_TRUE(sa->stabilize(1024 + 5).ok());
  ASSERT_TRUE(sa->segments()[0].is_inactive());  // 58 % live: kept

  // The page moves to segment 1, which is still being written.
  ASSERT_TRUE(sa->mark_replace(5, 1024 + 30, {info(20, 20, 600)}, info(1024 + 30, 1024 + 30, 600)).ok());
  EXPECT_TRUE(sa->segments()[0].is_free());
  EXPECT_TRUE(sa->free_list().empty());  // waits for segment 1's deactivation

  ASSERT_TRUE(sa->next(2048).ok());
  ASSERT_TRUE(sa->stabilize(2048 + 5).ok());
  EXPECT_TRUE(sa->segments()[1].is_inactive());
  EXPECT_EQ(sa->free_list(), std::set<LogOffset>({0}));
  EXPECT_EQ(sa->ordering().count(0), 0u);
}

// A segment emptied by writes into the segment still being written goes back to the free list as
// soon as a durable segment header covers the last of those writes, not a segment later; the
// later deactivation of the writing segment does not free it a second time.
TEST_F(SaTest, AnEmptiedSegmentIsFreedOnceAStampedHeaderCoversItsReplacement) {
  open(1024);
  auto sa = init();
  ASSERT_TRUE(sa->next(0).ok());
  ASSERT_TRUE(sa->next(1024).ok());
  sa->mark_link(5, info(20, 20, 600));
  ASSERT_TRUE(sa->stabilize(1024 + 5).ok());
  ASSERT_TRUE(sa->segments()[0].is_inactive());

  // The replacement's message covers lsns 1054 to 1653.
  ASSERT_TRUE(sa->mark_replace(5, 1024 + 30, {info(20, 20, 600)}, info(1024 + 30, 1024 + 30, 600)).ok());
  EXPECT_TRUE(sa->segments()[0].is_free());
  EXPECT_TRUE(sa->free_list().empty());

  ASSERT_TRUE(sa->stabilize(1652).ok());  // one byte of the replacement is not covered yet
  EXPECT_TRUE(sa->free_list().empty());
  ASSERT_TRUE(sa->stabilize(1653).ok());
  EXPECT_EQ(sa->free_list(), std::set<LogOffset>({0}));
  EXPECT_EQ(sa->ordering().count(0), 0u);
  ASSERT_TRUE(sa->segments()[1].is_active());
  EXPECT_TRUE(std::get<SegActive>(sa->segments()[1].v).can_free_upon_deactivation.empty());

  // The freed segment is reused; segment 1's deactivation leaves it alone.
  EXPECT_EQ(sa->next(2048).value(), 0u);
  ASSERT_TRUE(sa->stabilize(2048 + 5).ok());
  EXPECT_TRUE(sa->segments()[1].is_inactive());
  ASSERT_TRUE(sa->segments()[0].is_active());
  EXPECT_EQ(sa->segments()[0].lsn(), 2048);
  EXPECT_TRUE(sa->free_list().empty());
}

TEST_F(SaTest, ReplacementsWithinOneSegmentKeepThePageButDropItsBytes) {
  open(1024);
  auto sa = init();
  ASSERT_TRUE(sa->next(0).ok());
  sa->mark_link(5, info(20, 20, 100));
  ASSERT_TRUE(sa->mark_replace(5, 200, {info(20, 20, 100)}, info(200, 200, 100)).ok());
  const auto& a = std::get<SegActive>(sa->segments()[0].v);
  EXPECT_EQ(a.pids.sorted(), std::vector<PageId>({5}));
  EXPECT_TRUE(a.deferred_replaced_pids.empty());
  EXPECT_EQ(a.deferred_replaced_rss, 100u);
  EXPECT_EQ(a.rss, 200u);
}

// A replaced page's blobs are listed under the lsn of the write that replaced them and handed
// out once the durable log reaches it: not with their segment, which may stay live for thousands
// of overwrites. Links never supersede, and a relocation that re-logs a blob's pointer keeps it.
TEST_F(SaTest, SupersededBlobsAreHandedOutOnceTheirReplacementIsDurable) {
  open(1024);
  auto sa = init();
  ASSERT_TRUE(sa->next(0).ok());
  ASSERT_TRUE(sa->next(1024).ok());
  auto blob = [](Lsn lsn, std::uint64_t size) {
    return CacheInfo{0, lsn, DiskPointer::blob_at(static_cast<LogOffset>(lsn), lsn), size};
  };
  sa->mark_link(5, blob(20, 17));
  sa->mark_link(5, blob(40, 17));  // a link on the blob base: supersedes nothing
  sa->mark_link(6, blob(60, 17));
  sa->mark_link(7, blob(80, 17));
  EXPECT_TRUE(sa->take_superseded_blobs(4096).empty());
  // Page 6: its single blob fragment is re-logged (relocation); the file stays the page's.
  ASSERT_TRUE(sa->mark_replace(6, 1024 + 20, {blob(60, 17)},
                               CacheInfo{0, 1024 + 20, DiskPointer::blob_at(1024 + 20, 60), 17})
                  .ok());
  // Page 7: one blob replaced by a new blob (a large value overwritten).
  ASSERT_TRUE(sa->mark_replace(7, 1024 + 30, {blob(80, 17)}, blob(1024 + 30, 17)).ok());
  // Page 5: base and link replaced by an inline version.
  ASSERT_TRUE(sa->mark_replace(5, 1024 + 60, {blob(20, 17), blob(40, 17)},
                               info(1024 + 60, 1024 + 60, 30))
                  .ok());

  // Each replacing message is 17 bytes long; it is durable once the log is, up to its last byte.
  EXPECT_TRUE(sa->take_superseded_blobs(1024 + 30 + 15).empty()) << "no replacement durable yet";
  EXPECT_EQ(sa->take_superseded_blobs(1024 + 30 + 16), std::vector<Lsn>{80});
  EXPECT_TRUE(sa->take_superseded_blobs(1024 + 60 + 28).empty());
  auto rest = sa->take_superseded_blobs(1024 + 60 + 29);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<Lsn>{20, 40}));
  EXPECT_TRUE(sa->take_superseded_blobs(4096).empty()) << "each is handed out once";
}

TEST(ToCleanMap, AnEmptyLowestEntryIsDroppedBeforeLaterOnesAreServed) {
  ToCleanMap m;
  m.add_pids(0, {});
  m.add_pids(1024, {9, 3});
  EXPECT_FALSE(m.pick_page_to_relocate().has_value());
  EXPECT_EQ(m.pick_page_to_relocate(), (std::pair<PageId, LogOffset>{3, 1024}));
  EXPECT_EQ(m.pick_page_to_relocate(), (std::pair<PageId, LogOffset>{9, 1024}));
  EXPECT_FALSE(m.pick_page_to_relocate().has_value());
  EXPECT_TRUE(m.empty());
}

TEST_F(SaTest, PlentyOfFreeSpaceDrainsTheHighestInactiveSegment) {
  struct Case {
    std::uint64_t file_segments;  // all free at start; 7 are then handed out
    bool drained;
  };
  // 6 inactive and 7 free: 700 / 14 = 50 drains; 6 and 6: 600 / 13 = 46 does not.
  for (const Case& c : {Case{14, true}, Case{13, false}}) {
    SCOPED_TRACE(c.file_segments);
    open(256, c.file_segments * 256);
    auto sa = init();
    for (std::uint64_t k = 0; k < 7; ++k) {
      auto lid = sa->next(static_cast<Lsn>(k * 256));
      ASSERT_TRUE(lid.ok());
      ASSERT_EQ(*lid, k * 256);
      // 78 % live: no segment is drained for being sparse.
      sa->mark_link(10 + k, info(static_cast<Lsn>(k * 256 + 20), k * 256 + 20, 200));
    }
    ASSERT_TRUE(sa->stabilize(6 * 256 + 5).ok());
    for (std::size_t k = 0; k < 5; ++k) EXPECT_TRUE(sa->segments()[k].is_inactive()) << k;
    EXPECT_EQ(sa->segments()[5].is_draining(), c.drained);
    auto pick = sa->to_clean()->pick_page_to_relocate();
    EXPECT_EQ(pick.has_value(), c.drained);
    if (pick) {
      EXPECT_EQ(*pick, (std::pair<PageId, LogOffset>{15, 5 * 256}));
    }
    sa.reset();
    TearDown();
  }
}

// The accountant's page sets against an ordered set doing the same work: dense and sparse ids,
// ids that collide in the table, the largest id (the table's empty mark), growth, and erasures
// that must move later members of a probe run back without losing any.
TEST(PidSetTest, FollowsAnOrderedSetThroughInsertsAndErasures) {
  struct Case {
    const char* name;
    std::vector<PageId> universe;
  };
  std::vector<PageId> dense, strided, edges;
  for (PageId p = 0; p < 300; ++p) dense.push_back(p);
  for (PageId p = 0; p < 300; ++p) strided.push_back(p << 40);  // same low bits throughout
  edges = {0, 1, ~PageId{0}, ~PageId{0} - 1, PageId{1} << 63, 7, 8, 9};
  const Case cases[] = {{"dense", dense}, {"strided", strided}, {"edges", edges}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PidSet set;
    std::set<PageId> model;
    std::uint64_t x = 88172645463325252ull;  // xorshift: a fixed, repeatable sequence
    for (int step = 0; step < 20000; ++step) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const PageId pid = c.universe[x % c.universe.size()];
      // Inserts win two to one for the first half, then erasures do, so the set grows past
      // several table sizes and is emptied again.
      const bool two_in_three = (x >> 32) % 3 != 0;
      const bool add = step < 10000 ? two_in_three : !two_in_three;
      if (add)
        ASSERT_EQ(set.insert(pid), model.insert(pid).second) << "insert " << pid;
      else
        ASSERT_EQ(set.erase(pid), model.erase(pid) == 1) << "erase " << pid;
      ASSERT_EQ(set.size(), model.size());
      ASSERT_EQ(set.contains(pid), model.count(pid) == 1);
      if (step % 997 == 0) {
        for (PageId p : c.universe) ASSERT_EQ(set.contains(p), model.count(p) == 1) << p;
        ASSERT_EQ(set.sorted(), std::vector<PageId>(model.begin(), model.end()));
      }
    }
    // A segment's sets move between its states; the source must not keep a count of members
    // it no longer holds.
    PidSet moved = std::move(set);
    EXPECT_EQ(moved.sorted(), std::vector<PageId>(model.begin(), model.end()));
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(c.universe.front()));
    EXPECT_TRUE(set.insert(c.universe.front()));
    EXPECT_EQ(set.sorted(), std::vector<PageId>{c.universe.front()});
    for (PageId p : c.universe) moved.erase(p);
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(moved.sorted().empty());
  }
}
