// A scratch store directory with an open "db" file and a log started on it, for the tests of the
// log's write side.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "config.hpp"
#include "pagecache/io_seam.hpp"
#include "pagecache/log.hpp"
#include "pagecache/reservation.hpp"

namespace vesk::wal_testing {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path make_scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-log-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

inline RunningConfig open_scratch(const std::filesystem::path& dir, std::uint64_t segment_size,
                                  bool temporary = true) {
  Config c = config_new();
  c.edit().path = dir;
  c.edit().segment_size = segment_size;
  c.edit().temporary = temporary;
  c.edit().flush_every_ms = std::nullopt;
  auto rc = config_open_files(c);
  if (!rc) ADD_FAILURE() << rc.error().to_string();
  return std::move(rc).value();
}

inline Bytes read_file(const File& f, std::uint64_t offset, std::size_t len) {
  Bytes out(len);
  auto r = pread_exact(f, out, offset);
  if (!r) ADD_FAILURE() << r.error().to_string();
  return out;
}

// The whole log of one test: its directory, the running configuration and the log.
class LogFixture : public ::testing::Test {
 protected:
  void start(std::uint64_t segment_size, bool temporary = true) {
    dir_ = make_scratch_dir();
    ASSERT_FALSE(dir_.empty());
    config_.emplace(open_scratch(dir_, segment_size, temporary));
    auto log = log_start(*config_, Snapshot{});
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    log_.emplace(std::move(log).value());
  }
  void TearDown() override {
    set_io_fault_hook(nullptr);
    log_.reset();
    // A write job that is still finishing (after a failure a flush returns before it) holds the
    // file through its buffers; let it end before the next test.
    // The configuration record goes after the file in a holder's release, so wait for both.
    while (config_ && (config_->file.use_count() > 1 || config_->inner.use_count() > 1))
      std::this_thread::yield();
    config_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const Inner& inner() const { return config_->inner.inner(); }
  const std::shared_ptr<IoBufs>& iobufs() const { return log_->iobufs(); }

  std::filesystem::path dir_;
  std::optional<RunningConfig> config_;
  std::optional<Log> log_;
};

}  // namespace vesk::wal_testing
