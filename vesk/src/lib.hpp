// Small services shared by every layer of the store: the stop on a broken invariant, the CRC-32
// of the store's files, the epoch guard, and the log targets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "epoch/epoch.hpp"
#include "vesk/disk_pointer.hpp"

namespace vesk {

// Stops the process with a fixed message: a broken internal invariant is never an error value.
[[noreturn]] void fatal(std::string_view message);

// CRC-32 of IEEE 802.3 (the variant zlib computes).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// Continues a CRC-32 over more bytes.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The pin of the calling thread in the epoch-based reclamation layer.
using EpochGuard = brantover::epoch::Guard;
inline EpochGuard pin() { return brantover::epoch::pin(); }

// The logger of one log target ("vesk::config", "vesk::pagecache", ...). Targets share the
// sinks of the default logger and pick up per-target levels configured through spdlog's
// registry. Safe from any thread.
std::shared_ptr<spdlog::logger> log_target(std::string_view name);

// A string in the quoted form log records use for texts and paths.
std::string debug_quote(std::string_view text);

}  // namespace vesk
