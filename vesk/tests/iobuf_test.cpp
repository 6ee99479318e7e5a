// The IO buffer ring and its write-out: range bookkeeping, durability waits, and what a failed
// write, sync or blob write leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "wal_fixture.hpp"
#include "pagecache/blob_io.hpp"

using namespace vesk;
using namespace vesk::wal_testing;

namespace {

// Fails the first matching call on one file (or any path call of one kind).
class FailOnce : public IoFaultHook {
 public:
  FailOnce(IoOp op, const File* file, std::size_t keep) : op_(op), file_(file), keep_(keep) {}
  std::optional<IoFault> check(IoOp op, const File* file, const std::filesystem::path&,
                               std::uint64_t, std::size_t) override {
    if (op != op_ || (file_ != nullptr && file != file_)) return std::nullopt;
    if (fired_.exchange(true)) return std::nullopt;
    return IoFault{injected_io_error("injected failure"), keep_};
  }
  bool fired() const { return fired_.load(); }

 private:
  IoOp op_;
  const File* file_;
  std::size_t keep_;
  std::atomic<bool> fired_{false};
};

class IoBufTest : public LogFixture {};

}  // namespace

TEST_F(IoBufTest, RangesWrittenOutOfOrderJoinTheStablePrefix) {
  start(1024);
  // The log's own header bytes 0..19 are written by the first seal below.
  mark_interval(*iobufs(), 40, 10);
  EXPECT_EQ(iobufs()->stable_lsn.load(), -1);
  {
    std::lock_guard lk(iobufs()->intervals_mu);
    ASSERT_EQ(iobufs()->intervals.fsynced_ranges.size(), 1u);
  }
  // Partial: 45 lies inside a written range, even though 0..39 is not all written yet.
  // It still seals the current buffer (the segment header) on the way.
  auto partial = make_stable(iobufs(), 45, true);
  ASSERT_TRUE(partial.ok());
  ASSERT_TRUE(make_stable(iobufs(), 19, false).ok());
  EXPECT_EQ(iobufs()->stable_lsn.load(), 19);

  // The last byte of a range does not count; this waits until the gap is written.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    auto r = make_stable(iobufs(), 49, true);
    EXPECT_TRUE(r.ok());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  mark_interval(*iobufs(), 20, 20);
  waiter.join();
  EXPECT_EQ(iobufs()->stable_lsn.load(), 49);
  {
    std::lock_guard lk(iobufs()->intervals_mu);
    EXPECT_TRUE(iobufs()->intervals.fsynced_ranges.empty());
  }
  auto nothing = make_stable(iobufs(), 30, false);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, 0u);
}

TEST_F(IoBufTest, SealingInsideASegmentAndAtItsEnd) {
  start(256);
  // The segment header alone counts as claimed bytes, so the first roll seals it.
  auto header_only = roll_iobuf(iobufs());
  ASSERT_TRUE(header_only.ok());
  EXPECT_EQ(*header_only, SEG_HEADER_LEN);
  // Now the current buffer is empty: rolling it seals nothing.
  auto first = iobufs()->current();
  auto none = roll_iobuf(iobufs());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(iobufs()->current().get(), first.get());
  {
    auto r = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 1);
    ASSERT_TRUE(r.ok());
    // Sealed while a writer is inside: the successor continues the segment; the write waits
    // for the writer.
    auto rolled = roll_iobuf(iobufs());
    ASSERT_TRUE(rolled.ok());
    EXPECT_EQ(*rolled, r->log_size());
    auto second = iobufs()->current();
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->lsn, first->lsn + static_cast<Lsn>(*rolled));
    EXPECT_EQ(second->block.get(), first->block.get());
    EXPECT_LT(iobufs()->stable_lsn.load(), first->lsn);
    // Sealing an already sealed buffer does nothing.
    ASSERT_TRUE(maybe_seal(iobufs(), first, first->header.load(), false).ok());
    EXPECT_EQ(iobufs()->current().get(), second.get());
    ASSERT_TRUE(reservation_complete(std::move(r).value()).ok());
  }
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  EXPECT_EQ(iobufs()->stable_lsn.load(), 20 + 9 - 1);

  // A forced roll maxes the buffer and the successor starts the next segment.
  auto cur = iobufs()->current();
  ASSERT_TRUE(reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 2).ok());
  cur = iobufs()->current();
  ASSERT_TRUE(maybe_seal(iobufs(), cur, cur->header.load(), true).ok());
  auto next = iobufs()->current();
  EXPECT_EQ(next->lsn, 256);
  EXPECT_EQ(next->base, 0u);
  EXPECT_EQ(next->header.load(), SEG_HEADER_LEN);
  EXPECT_NE(next->block.get(), cur->block.get());
  ASSERT_TRUE(make_stable(iobufs(), 255, false).ok());
  // The whole rest of the maxed segment counts as written.
  EXPECT_GE(iobufs()->stable_lsn.load(), 255);
}

TEST_F(IoBufTest, AFailedWriteOrSyncBecomesTheStoresErrorForEveryone) {
  struct Case {
    const char* what;
    IoOp op;
    std::size_t keep;
  };
  for (const Case& c : {Case{"torn write", IoOp::Write, 7}, Case{"failed sync", IoOp::Sync, 0}}) {
    SCOPED_TRACE(c.what);
    start(1024, /*temporary=*/false);
    auto hook = std::make_shared<FailOnce>(c.op, config_->file.get(), c.keep);
    set_io_fault_hook(hook);
    auto r = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 5);
    ASSERT_TRUE(r.ok());
    auto done = reservation_complete(std::move(r).value());
    ASSERT_TRUE(done.ok());
    auto flushed = iobufs_flush(iobufs());
    ASSERT_FALSE(flushed.ok());
    EXPECT_NE(flushed.error().to_string().find("injected failure"), std::string::npos)
        << flushed.error().to_string();
    EXPECT_TRUE(hook->fired());
    EXPECT_FALSE(global_error_check(inner()).ok());
    // Later claims and reads of anything not yet durable fail with the same error.
    auto later = reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 6);
    ASSERT_FALSE(later.ok());
    auto read = log_read(*log_, COUNTER_PID, done->first, done->second);
    ASSERT_FALSE(read.ok());
    set_io_fault_hook(nullptr);
    if (c.op == IoOp::Write) {
      // What reached the file of the torn message does not read as a valid message.
      auto torn = read_message(file_reader(*config_->file), done->second.lid(), SegmentNumber{0}, inner());
      if (torn.ok()) {
        EXPECT_EQ(torn->kind, LogRead::Kind::Corrupted) << torn->debug();
      }
    }
    // Releasing the log after the failure flushes nothing and returns at once.
    log_.reset();
    TearDown();
  }
}

// A blob that cannot be written is a failing device: the claim fails, no file is left, and the
// store takes no more writes, as after a failed log write.
TEST_F(IoBufTest, AFailedBlobWriteBecomesTheStoresErrorAndLeavesNoFile) {
  for (IoOp op : {IoOp::Create, IoOp::Write, IoOp::Sync, IoOp::SyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    start(256, /*temporary=*/false);  // a temporary store skips the blob syncs
    auto hook = std::make_shared<FailOnce>(op, nullptr, op == IoOp::Write ? 3 : 0);
    set_io_fault_hook(hook);
    Meta large;
    for (int i = 0; i < 10; ++i)
      large.inner[IVec::from_slice(std::string_view("tree-name-" + std::to_string(i)))] = 2;
    Lsn at = iobufs()->current()->lsn +
             static_cast<Lsn>(header::write_offset(iobufs()->current()->header.load()));
    auto r = reserve_meta(*log_, LogKind::Replace, META_PID, large);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(hook->fired());
    set_io_fault_hook(nullptr);
    EXPECT_FALSE(std::filesystem::exists(blob_path(inner(), at)));
    EXPECT_FALSE(global_error_check(inner()).ok());
    EXPECT_FALSE(reserve_counter(*log_, LogKind::Replace, COUNTER_PID, 3).ok());
    EXPECT_FALSE(iobufs_flush(iobufs()).ok());
    log_.reset();
    TearDown();
  }
}

// A blob file already at the claimed position is not the claim's to remove: it stays as it was.
TEST_F(IoBufTest, ABlobCreateRefusedAsExistingLeavesThatFileUnchanged) {
  start(256, /*temporary=*/false);
  Meta large;
  for (int i = 0; i < 10; ++i)
    large.inner[IVec::from_slice(std::string_view("tree-name-" + std::to_string(i)))] = 2;
  Lsn at = iobufs()->current()->lsn +
           static_cast<Lsn>(header::write_offset(iobufs()->current()->header.load()));
  const Bytes existing(77, 0x3C);
  auto path = blob_path(inner(), at);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(existing.data()), static_cast<std::streamsize>(existing.size()));
  }
  auto r = reserve_meta(*log_, LogKind::Replace, META_PID, large);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<Error::Io>());
  EXPECT_EQ(r.error().as<Error::Io>().error.kind(), IoErrorKind::AlreadyExists);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), existing);
}

TEST_F(IoBufTest, AFullWriterCountMakesTheNextClaimWait) {
  start(16384);
  std::vector<Reservation> open;
  for (int i = 0; i < 127; ++i) {
    auto r = reserve_free(*log_, LogKind::Free, 10 + i);
    ASSERT_TRUE(r.ok());
    open.push_back(std::move(r).value());
  }
  EXPECT_EQ(header::writer_count(iobufs()->current()->header.load()), 127u);
  std::atomic<bool> claimed{false};
  std::thread late([&] {
    auto guard = pin();
    auto r = reserve_free(*log_, LogKind::Free, 500);
    EXPECT_TRUE(r.ok());
    claimed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(claimed.load());
  open.pop_back();  // dropped: flushed as Canceled, one writer leaves
  late.join();
  EXPECT_TRUE(claimed.load());
  open.clear();
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
}

TEST_F(IoBufTest, DeferredAccountantReportsAreAppliedByTheWriteOutOrTheNextReplacement) {
  start(1024);
  auto guard = pin();
  auto r = reserve_counter(*log_, LogKind::Replace, 9, 1);
  ASSERT_TRUE(r.ok());
  CacheInfo first{0, r->lsn(), r->pointer(), r->log_size()};
  // A link is always deferred; the write-out of the buffer applies it.
  sa_defer_mark_link(*iobufs(), 9, first);
  ASSERT_TRUE(reservation_complete(std::move(r).value()).ok());
  ASSERT_TRUE(iobufs_flush(iobufs()).ok());
  auto segment0 = [&] {
    std::lock_guard lk(iobufs()->sa_mu);
    return std::get<SegActive>(iobufs()->sa->segments()[0].v);
  };
  // The write job drains the list after it has marked the range durable, so the flush may
  // return a moment before.
  for (int i = 0; i < 2000 && segment0().pids.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(segment0().pids.sorted(), std::vector<PageId>({9}));
  EXPECT_EQ(segment0().rss, first.log_size);
  // Let every write job finish, so nobody else holds the accountant's mutex below.
  while (iobufs().use_count() > 1) std::this_thread::yield();

  auto second = reserve_counter(*log_, LogKind::Replace, 9, 2);
  ASSERT_TRUE(second.ok());
  CacheInfo info2{0, second->lsn(), second->pointer(), second->log_size()};
  {
    // While the accountant is busy the replacement is only queued.
    std::lock_guard busy(iobufs()->sa_mu);
    ASSERT_TRUE(sa_mark_replace_or_defer(iobufs(), 9, info2.lsn, {first}, info2, guard).ok());
    EXPECT_EQ(std::get<SegActive>(iobufs()->sa->segments()[0].v).deferred_replaced_rss, 0u);
  }
  auto third = reserve_counter(*log_, LogKind::Replace, 9, 3);
  ASSERT_TRUE(third.ok());
  CacheInfo info3{0, third->lsn(), third->pointer(), third->log_size()};
  // The next caller that gets the mutex applies its own report and then the queued one.
  ASSERT_TRUE(sa_mark_replace_or_defer(iobufs(), 9, info3.lsn, {info2}, info3, guard).ok());
  EXPECT_EQ(segment0().deferred_replaced_rss, first.log_size + info2.log_size);
  EXPECT_EQ(segment0().rss, first.log_size + info2.log_size + info3.log_size);
  ASSERT_TRUE(reservation_complete(std::move(second).value()).ok());
  ASSERT_TRUE(reservation_complete(std::move(third).value()).ok());
}
