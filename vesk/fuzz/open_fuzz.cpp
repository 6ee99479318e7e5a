// Opens a store whose files hold fuzzed bytes: the segments of "db", "conf", snapshot files and
// blob files, packed as store_files.hpp describes. Whatever they hold, the open must end in an
// open store or an error, and a store that opens must release cleanly (the release flushes).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "epoch/epoch.hpp"
#include "lib.hpp"
#include "pagecache/logger.hpp"
#include "store_files.hpp"
#include "vesk/db.hpp"

namespace {

namespace fs = std::filesystem;

// Seeds are made with this segment size (make_open_seeds.cpp); a "conf" that names another one
// is refused at once, which is one more way for an input to end in a clean error.
constexpr std::uint64_t kSegmentSize = 4096;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vesk-fuzz-open-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Checksums are put right before the files are written, so that mutations reach the decoders
// behind them rather than stopping at the first checksum. Segment headers and every message that
// still parses get theirs; blob and snapshot files get theirs over their whole content.
void repair_checksums(const std::string& name, std::vector<std::uint8_t>& bytes) {
  if (name == "db") {
    for (std::size_t seg = 0; seg + vesk::SEG_HEADER_LEN <= bytes.size(); seg += kSegmentSize) {
      std::uint8_t* h = bytes.data() + seg;
      put32(h, ~vesk::crc32(std::span<const std::uint8_t>(h + 4, vesk::SEG_HEADER_LEN - 4)));
      const std::size_t end = std::min<std::size_t>(seg + kSegmentSize, bytes.size());
      std::size_t at = seg + vesk::SEG_HEADER_LEN;
      while (at + vesk::MAX_MSG_HEADER_LEN <= end) {
        std::span<const std::uint8_t> in(bytes.data() + at, end - at);
        auto header = vesk::decode_message_header(in);
        if (!header || header->kind == vesk::MessageKind::Corrupted) break;
        const std::size_t header_len = (end - at) - in.size();
        if (header->len > in.size()) break;
        std::span<const std::uint8_t> stored(bytes.data() + at, header_len);
        put32(bytes.data() + at, vesk::message_crc32(stored, in.first(header->len)));
        at += header_len + header->len;
      }
    }
  } else if (name.starts_with("blobs/") && bytes.size() >= 5) {
    put32(bytes.data(), vesk::crc32(std::span<const std::uint8_t>(bytes).subspan(4)));
  } else if (name.starts_with("snap.") && bytes.size() > 12) {
    put32(bytes.data() + bytes.size() - 4,
          vesk::crc32(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 12)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A store's files are small here; a larger input only slows the run down.
  if (size > (1u << 20)) return 0;
  const fs::path dir = scratch() / "store";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "blobs");
  for (auto& [name, bytes] : vesk::fuzzing::unpack({data, size})) {
    repair_checksums(name, bytes);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  vesk::Config config = vesk::config_new();
  config.set_path(dir);
  config.edit().segment_size = kSegmentSize;
  config.edit().flush_every_ms = std::nullopt;
  {
    auto db = vesk::config_open(config);
    if (db) (void)vesk::db_flush(*db);
  }
  brantover::epoch::collect();
  return 0;
}
