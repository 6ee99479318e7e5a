#include "pagecache/blob_io.hpp"

#include <charconv>
#include <string>

#include "lib.hpp"
#include "pagecache/io_seam.hpp"

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& blob_log() {
  // Never released: I/O threads may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::pagecache::blob_io"));
  return *log;
}

std::string path_debug(const std::filesystem::path& p) { return debug_quote(p.string()); }

std::uint32_t blob_crc(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::uint32_t crc = crc32(std::span<const std::uint8_t>(&kind, 1));
  return crc32_update(crc, payload);
}

// An optional sign, then decimal digits only, within a signed 64-bit value.
std::optional<Lsn> parse_lsn(const std::string& name, std::string& why) {
  std::string_view s = name;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    why = "ParseIntError { kind: " + std::string(name.empty() ? "Empty" : "InvalidDigit") + " }";
    return std::nullopt;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      why = "ParseIntError { kind: InvalidDigit }";
      return std::nullopt;
    }
  }
  std::string digits = (negative ? "-" : "") + std::string(s);
  Lsn v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    why = std::string("ParseIntError { kind: ") + (negative ? "NegOverflow" : "PosOverflow") + " }";
    return std::nullopt;
  }
  return v;
}

}  // namespace

Result<void> write_blob(const Inner& config, MessageKind kind, Lsn lsn,
                        std::span<const std::uint8_t> payload) {
  auto path = blob_path(config, lsn);
  auto file = io::create_new(path);
  if (!file) return std::move(file).error();
  auto kind_byte = static_cast<std::uint8_t>(kind);
  std::uint32_t crc = blob_crc(kind_byte, payload);
  std::uint8_t crc_bytes[4];
  for (int i = 0; i < 4; ++i) crc_bytes[i] = static_cast<std::uint8_t>(crc >> (8 * i));
  // The message that points here may become durable as soon as we return, so the file and its
  // directory entry must be on disk first: after a power cut a new, unsynced file can come back
  // empty or not at all. A temporary store is never reopened, so it skips the syncs.
  auto written = [&]() -> Result<void> {
    if (auto r = io::write_all(**file, crc_bytes); !r) return r;
    if (auto r = io::write_all(**file, std::span<const std::uint8_t>(&kind_byte, 1)); !r) return r;
    if (auto r = io::write_all(**file, payload); !r) return r;
    if (config.temporary) return {};
    if (auto r = io::sync_all(**file); !r) return r;
    return io::sync_dir(path.parent_path());
  }();
  if (!written) {
    // The file is ours (the create refused an existing one), so a partial one goes at once.
    file->reset();
    (void)io::remove_file(path);
    return written;
  }
  if (blob_log()->should_log(spdlog::level::trace))
    blob_log()->trace("successfully wrote blob at {}", path_debug(path));
  return {};
}

Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(Lsn lsn, const Inner& config) {
  auto path = blob_path(config, lsn);
  auto file = io::open_read(path);
  if (!file) {
    blob_log()->debug("failed to open file for blob read at {}: {}", lsn, file.error().debug());
    return std::move(file).error();
  }
  std::uint8_t crc_bytes[4];
  if (auto r = io::read_exact(**file, crc_bytes); !r) {
    blob_log()->debug("failed to read the initial CRC bytes in the blob at {}: {}", lsn,
                      r.error().debug());
    return std::move(r).error();
  }
  std::uint8_t kind_byte = 0;
  if (auto r = io::read_exact(**file, std::span<std::uint8_t>(&kind_byte, 1)); !r)
    return std::move(r).error();
  auto payload = io::read_to_end(**file);
  if (!payload) {
    blob_log()->debug("failed to read data after the CRC bytes in blob at {}: {}", lsn,
                      payload.error().debug());
    return std::move(payload).error();
  }
  std::uint32_t stored = std::uint32_t{crc_bytes[0]} | std::uint32_t{crc_bytes[1]} << 8 |
                         std::uint32_t{crc_bytes[2]} << 16 | std::uint32_t{crc_bytes[3]} << 24;
  if (blob_crc(kind_byte, *payload) != stored) {
    blob_log()->warn("blob {} failed crc check!", lsn);
    return Error::corruption(DiskPointer::blob_at(0, lsn));
  }
  return std::pair{message_kind_from_byte(kind_byte), std::move(payload).value()};
}

Result<void> remove_blob_file(Lsn lsn, const Inner& config) {
  auto path = blob_path(config, lsn);
  if (auto r = io::remove_file(path); r) {
    if (blob_log()->should_log(spdlog::level::trace))
      blob_log()->trace("successfully removed blob at {}", path_debug(path));
  } else {
    std::string why = r.error().is<Error::Io>() ? r.error().as<Error::Io>().error.to_string()
                                               : r.error().to_string();
    blob_log()->debug("removing blob at {} failed: {}", path_debug(path), why);
  }
  return {};
}

Result<void> gc_blobs(const Inner& config, Lsn lsn) {
  auto entries = io::list_dir(get_path(config) / "blobs");
  if (!entries) return std::move(entries).error();
  blob_log()->debug("gc_blobs removing any blob with an lsn above {}", lsn);
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : *entries) {
    std::string why;
    auto parsed = parse_lsn(entry.filename().string(), why);
    if (!parsed) {
      blob_log()->warn("blobs directory contains unparsable path ({}): {}", path_debug(entry), why);
      continue;
    }
    if (*parsed >= lsn) doomed.push_back(entry);
  }
  if (!doomed.empty())
    blob_log()->warn("removing {} blobs that have a higher lsn than our stable log: {}",
                     doomed.size(), lsn);
  for (const auto& p : doomed) {
    if (auto r = io::remove_file(p); !r) return r;
  }
  return {};
}

Result<void> remove_unneeded_blobs(const Inner& config, const std::set<Lsn>& needed) {
  auto entries = io::list_dir(get_path(config) / "blobs");
  if (!entries) return std::move(entries).error();
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    std::string why;
    auto parsed = parse_lsn(entry.filename().string(), why);
    if (!parsed || needed.count(*parsed) != 0) continue;
    if (auto r = io::remove_file(entry); !r) return r;
    ++removed;
  }
  if (removed > 0) blob_log()->debug("removed {} blobs that no page needs", removed);
  return {};
}

}  // namespace vesk
