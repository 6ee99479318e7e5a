// Opens of stores whose files were damaged in ways the open fuzzer (fuzz_vesk_open) found to stop
// the process. Each case damages a real store's files, checksums kept right, and the open must end
// in an error, never a stop. The fuzzer's own inputs that once stopped it are kept in
// fuzz/fuzz_vesk_open_regressions and opened here the way the fuzzer opens them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "epoch/epoch.hpp"
#include "store_files.hpp"
#include "pagecache/logger.hpp"
#include "vesk/db.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSegment = fuzzing::kSegmentSize;

Config config_for(const fs::path& dir) {
  Config c = config_new();
  c.set_path(dir);
  c.edit().segment_size = kSegment;
  c.edit().flush_every_ms = std::nullopt;
  return c;
}

Result<Db> open_when_free(const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto db = config_open(config_for(dir));
    if (db.ok() || std::chrono::steady_clock::now() > deadline) return db;
    if (db.error().to_string().find("could not acquire lock") == std::string::npos) return db;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void append(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DamagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesk-damaged-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    {
      auto db = open_when_free(dir_);
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(tree_insert(db->default_tree(), "k" + std::to_string(i), Bytes(100, 'a')).ok());
      ASSERT_TRUE(db_flush(*db).ok());
    }
    brantover::epoch::collect();
    fs::copy(dir_, pristine(), fs::copy_options::recursive);
  }
  fs::path pristine() const { return dir_.string() + ".pristine"; }
  void restore() {
    fs::remove_all(dir_);
    fs::copy(pristine(), dir_, fs::copy_options::recursive);
  }
  void TearDown() override {
    brantover::epoch::collect();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(pristine(), ec);
  }

  fs::path dir_;
};

TEST_F(DamagedStore, ImpossibleButWellFormedValuesFailTheOpen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"a segment header with the largest lsn",
       [](const fs::path& dir) {
         // A whole segment of its own past the end of the log, whose header checksum holds.
         const auto size = fs::file_size(dir / "db");
         fs::resize_file(dir / "db", (size + kSegment - 1) / kSegment * kSegment);
         auto header = encode_segment_header(std::numeric_limits<Lsn>::max(), 0);
         append(dir / "db", header);
         fs::resize_file(dir / "db", fs::file_size(dir / "db") + kSegment - header.size());
       }},
      {"two segments with one lsn",
       [](const fs::path& dir) {
         // The first segment again, as a whole segment after the end of the log.
         std::ifstream in(dir / "db", std::ios::binary);
         Bytes first(kSegment);
         in.read(reinterpret_cast<char*>(first.data()), static_cast<std::streamsize>(kSegment));
         in.close();
         const auto size = fs::file_size(dir / "db");
         fs::resize_file(dir / "db", (size + kSegment - 1) / kSegment * kSegment);
         append(dir / "db", first);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the undamaged store.
    restore();
    c.damage(dir_);
    auto db = open_when_free(dir_);
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(db.error().is<Error::Corruption>()) << db.error().to_string();
  }
}

TEST(DamagedStoreInputs, InputsThatOnceStoppedTheFuzzerEndInAnError) {
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(VESK_FUZZ_REGRESSIONS)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes packed{std::istreambuf_iterator<char>(in), {}};
    std::string tmpl = (fs::temp_directory_path() / "vesk-damaged-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    fs::create_directories(dir / "blobs");
    fuzzing::write_store(dir, packed, fuzzing::kSegmentSize);
    {
      // Open or error: either will do, as long as the process goes on.
      auto db = config_open(config_for(dir));
      if (db.ok()) (void)db_flush(*db);
    }
    brantover::epoch::collect();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace vesk::testing
