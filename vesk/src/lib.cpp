#include "lib.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/details/registry.h>

namespace vesk {

void fatal(std::string_view message) {
  std::fprintf(stderr, "vesk: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Eight tables of the reflected polynomial 0xEDB88320: table k gives the CRC of a byte followed
// by k zero bytes, so eight bytes fold in one step.
struct CrcTables {
  std::uint32_t t[8][256];
};
constexpr CrcTables make_crc_tables() {
  CrcTables out{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    out.t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i)
      out.t[k][i] = (out.t[k - 1][i] >> 8) ^ out.t[0][out.t[k - 1][i] & 0xff];
  return out;
}
constexpr CrcTables kCrc = make_crc_tables();

std::uint32_t load_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint32_t crc32_small(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t a = load_u32_le(p) ^ c;
    const std::uint32_t b = load_u32_le(p + 4);
    c = kCrc.t[7][a & 0xff] ^ kCrc.t[6][(a >> 8) & 0xff] ^ kCrc.t[5][(a >> 16) & 0xff] ^
        kCrc.t[4][a >> 24] ^ kCrc.t[3][b & 0xff] ^ kCrc.t[2][(b >> 8) & 0xff] ^
        kCrc.t[1][(b >> 16) & 0xff] ^ kCrc.t[0][b >> 24];
  }
  for (; n > 0; ++p, --n) c = kCrc.t[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return ~c;
}

// Below this zlib spends more on setting up its wide loop than on the bytes; most log messages
// (a link of one small item, a header's tail) are far shorter.
constexpr std::size_t kSmallCrc = 512;

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSmallCrc) return crc32_small(crc, bytes.data(), bytes.size());
  // zlib takes lengths as uInt; feed large inputs in pieces.
  uLong c = crc;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

std::shared_ptr<spdlog::logger> log_target(std::string_view name) {
  static std::mutex mu;
  std::string key(name);
  std::lock_guard lk(mu);
  if (auto existing = spdlog::get(key)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(key, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  try {
    // Applies levels configured per logger name (e.g. from SPDLOG_LEVEL) and registers it.
    spdlog::initialize_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime; use theirs.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return logger;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vesk
