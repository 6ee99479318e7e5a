// The claim word of an IO buffer: bits 0-23 the bytes claimed so far, 24-30 the writers still
// inside, 31 sealed, 32 maxed (the buffer ends its segment). Claims, writer exits and the seal
// each change the whole word by one compare-and-swap, so a claim can never land in a sealed
// buffer and the seal sees exactly the writers whose claims came first. Pure functions.
#pragma once

#include <cstdint>

#include "lib.hpp"

namespace vesk::header {

using Header = std::uint64_t;

inline constexpr Header kSealedBit = Header{1} << 31;
inline constexpr Header kMaxedBit = Header{1} << 32;
inline constexpr Header kWriterUnit = Header{1} << 24;
inline constexpr std::uint64_t kMaxWriters = 127;
inline constexpr std::uint64_t kMaxOffset = (std::uint64_t{1} << 24) - 1;

inline std::uint64_t write_offset(Header h) { return h & 0xFFFFFF; }
inline std::uint64_t writer_count(Header h) { return (h >> 24) & 0x7F; }
inline bool is_sealed(Header h) { return (h & kSealedBit) != 0; }
inline bool is_maxed(Header h) { return (h & kMaxedBit) != 0; }

inline Header advance_offset(Header h, std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 24)) fatal("assertion failed: by < 2^24");
  if (write_offset(h) + n > kMaxOffset) fatal("assertion failed: write offset overflows its field");
  return h + n;
}
inline Header add_writer(Header h) {
  if (writer_count(h) >= kMaxWriters) fatal("assertion failed: n_writers(v) < 127");
  return h + kWriterUnit;
}
inline Header remove_writer(Header h) {
  if (writer_count(h) == 0) fatal("assertion failed: n_writers(v) > 0");
  return h - kWriterUnit;
}
inline Header seal(Header h, bool maxed) { return h | kSealedBit | (maxed ? kMaxedBit : 0); }

}  // namespace vesk::header
