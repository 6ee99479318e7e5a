// The store's disk use under a node's own workload: one key overwritten again and again with a
// whole saved document, written out after each change. Superseded versions must leave the
// directory, during running and at the next open, however many overwrites came before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_fixture.hpp"
#include "pagecache/blob_io.hpp"
#include "tree_fixture.hpp"
#include "vesk/db.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

constexpr std::uint64_t kSegment = 512 * 1024;  // the default segment size

// The value of the n-th overwrite: its number in the first bytes, the rest derived from it.
std::vector<std::uint8_t> value_of(std::size_t size, std::uint32_t n) {
  std::vector<std::uint8_t> out(size);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t i = 4; i < size; ++i) out[i] = static_cast<std::uint8_t>(n * 7 + i * 13);
  return out;
}

// A superseded blob may be removed by an I/O thread while we count; it then counts as gone.
std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) out += "\n  " + it->path().lexically_relative(dir).string() + " " + std::to_string(size);
  }
  return out;
}

std::size_t blob_count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir / "blobs", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Runs what the epoch still holds back once no thread is pinned, as later calls of a running node
// would.
void settle() {
  for (int i = 0; i < 4; ++i) brantover::epoch::collect();
}

struct Sized {
  std::size_t value;
  std::uint32_t writes_per_session;
  // Segments of "db" allowed beside four times the live data. A value below the blob threshold
  // lives in the log itself. Recovery takes a missing segment for a freed one only below the
  // segment of the highest header-stable lsn stamped in a segment header, and a header stamps
  // only what was durable when its segment was handed out. So a segment is deactivated two
  // segments after its own, its few live pages (the meta and id-counter pages) are then moved
  // into the segment being written, and it is reused once the next header covers that move:
  // a steady overwrite of such a value holds four segments.
  std::uint64_t segments;
};

class Footprint : public ::testing::TestWithParam<Sized> {
 protected:
  void SetUp() override { dir_ = make_scratch_dir(); }
  void TearDown() override {
    db_.reset();
    settle();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Db& open() {
    db_.reset();
    settle();
    auto db = open_when_free(scratch_config(dir_, false));
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    db_.emplace(std::move(*db));
    return *db_;
  }
  void close() {
    db_.reset();
    settle();
  }
  std::uint64_t bound() const { return 4 * GetParam().value + GetParam().segments * kSegment; }

  fs::path dir_;
  std::optional<Db> db_;
};

}  // namespace

// One key overwritten as a node does, with a small key beside it, written out after each change,
// over three sessions with clean restarts between them.
TEST_P(Footprint, OverwritesOfOneKeyStayWithinFourTimesTheLiveDataPlusTwoSegments) {
  const Sized p = GetParam();
  std::uint32_t n = 0;
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    Db& db = open();
    if (n > 0) {
      auto got = tree_get(db.default_tree(), "full_state");
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      auto bytes = ivec_as_bytes(**got);
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), value_of(p.value, n - 1));
      EXPECT_LE(dir_bytes(dir_), bound()) << "after the open";
    }
    for (std::uint32_t i = 0; i < p.writes_per_session; ++i, ++n) {
      ASSERT_TRUE(tree_insert(db.default_tree(), "full_state", value_of(p.value, n)).ok());
      ASSERT_TRUE(tree_insert(db.default_tree(), "node_id", value_of(16, n)).ok());
      auto flushed = db_flush(db);
      ASSERT_TRUE(flushed.ok()) << flushed.error().to_string();
      settle();
      ASSERT_LE(dir_bytes(dir_), bound()) << "after overwrite " << n << ", " << blob_count(dir_)
                                          << " blob files:" << listing(dir_);
    }
    close();
    EXPECT_LE(dir_bytes(dir_), bound()) << "after the close";
  }
}

INSTANTIATE_TEST_SUITE_P(ValueSizes, Footprint,
                         ::testing::Values(Sized{100 * 1024, 40, 4}, Sized{300 * 1024, 15, 2},
                                           Sized{1024 * 1024, 8, 2}),
                         [](const auto& info) { return std::to_string(info.param.value / 1024) + "KiB"; });

// Blob files that no page needs (left by a crash, a close that cut short their removal, or an
// older version of the store) are gone after the next open; the ones the store needs stay.
TEST(FootprintAtOpen, OrphanBlobsAreRemovedAtOpen) {
  fs::path dir = make_scratch_dir();
  const auto big = value_of(300 * 1024, 1);
  {
    auto db = open_when_free(scratch_config(dir, false));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE(tree_insert(db->default_tree(), "full_state", big).ok());
    ASSERT_TRUE(db_flush(*db).ok());
  }
  settle();
  const std::size_t needed = blob_count(dir);
  ASSERT_GE(needed, 1u);
  for (const char* name : {"1", "77", "4096", "123456789"}) write_file(dir / "blobs" / name, Bytes(50000, 9));
  write_file(dir / "blobs" / "not-a-blob", Bytes(10, 1));
  {
    auto db = open_when_free(scratch_config(dir, false));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(blob_count(dir), needed + 1) << "only the unparsable name is left beside the needed blob";
    EXPECT_TRUE(fs::exists(dir / "blobs" / "not-a-blob"));
    auto got = tree_get(db->default_tree(), "full_state");
    ASSERT_TRUE(got.ok() && got->has_value());
    auto bytes = ivec_as_bytes(**got);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), big);
  }
  settle();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
