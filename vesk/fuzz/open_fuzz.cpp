// Opens a store whose files hold fuzzed bytes: the segments of "db", "conf", snapshot files and
// blob files, packed as store_files.hpp describes. Whatever they hold, the open must end in an
// open store or an error, and a store that opens must release cleanly (the release flushes).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "epoch/epoch.hpp"
#include "store_files.hpp"
#include "vesk/db.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSegmentSize = vesk::fuzzing::kSegmentSize;

// A folder of its own for each input, removed after it: libFuzzer ends a bounded run without
// running exit handlers, so nothing could tidy up after the last one.
fs::path make_scratch() {
  std::string tmpl = (fs::temp_directory_path() / "vesk-fuzz-open-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

// The store's records of damaged files would take most of the run's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A store's files are small here; a larger input only slows the run down.
  if (size > (1u << 20)) return 0;
  const fs::path root = make_scratch();
  const fs::path dir = root / "store";
  fs::create_directories(dir / "blobs");
  vesk::fuzzing::write_store(dir, {data, size}, kSegmentSize);

  vesk::Config config = vesk::config_new();
  config.set_path(dir);
  config.edit().segment_size = kSegmentSize;
  config.edit().flush_every_ms = std::nullopt;
  {
    auto db = vesk::config_open(config);
    if (db) (void)vesk::db_flush(*db);
  }
  brantover::epoch::collect();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
