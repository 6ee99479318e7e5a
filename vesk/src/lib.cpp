/*
 * Gives the store's layers a fatal stop, checksums, named loggers and text quoting. Only the
 * logger lookup keeps state between calls, behind its own mutex.
 */
#include "lib.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/details/registry.h>

namespace vesk {

void fatal(std::string_view message) {
  // A string_view need not end in a NUL, so its length is passed along with the pointer.
  std::fprintf(stderr, "vesk: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as uInt; feed large inputs in pieces.
  uLong c = crc;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // Each round takes at most 2^30 bytes: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input runs no
  // round and returns `crc` as it came.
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
  // Held from lookup to registration, so two callers of this function cannot both create the
  // logger.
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
