// The values the crash rounds write, shared by the writing child and the checking parent. Every
// value follows from its sequence number alone, so the parent knows what each write held without
// being told, and can tell a value that was written from one that never was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <span>
#include <string_view>

#include "lib.hpp"

namespace vesk::crash {

// Small segments, so that a round rolls segments and cleans them; a quarter of one is the blob
// threshold.
inline constexpr std::uint64_t kSegmentSize = 128 * 1024;
inline constexpr std::string_view kBigKey = "big";
inline constexpr std::uint32_t kMagic = 0x5243'4b56;  // "VKCR"
inline constexpr std::size_t kHeader = 20;            // magic, seq, payload crc, length

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Even numbers stay in the log (10 KB up to just under the threshold), odd ones go to blob files
// (from the threshold up to 1 MB).
inline std::size_t big_len(std::uint64_t seq) {
  const std::uint64_t r = mix(seq * 2 + 1);
  const std::uint64_t threshold = kSegmentSize / 4;
  if (seq % 2 == 0) return 10'000 + r % (threshold - 10'000 - 64);
  return threshold + r % (1'000'000 - threshold);
}

inline void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// `len` 0 takes the length from the sequence number.
inline std::vector<std::uint8_t> big_value(std::uint64_t seq, std::size_t len = 0) {
  std::vector<std::uint8_t> v(len ? len : big_len(seq));
  std::uint64_t s = mix(seq);
  for (std::size_t i = kHeader; i < v.size(); ++i) {
    if ((i - kHeader) % 8 == 0) s = mix(s);
    v[i] = static_cast<std::uint8_t>(s >> (8 * ((i - kHeader) % 8)));
  }
  put32(v, 0, kMagic);
  put32(v, 4, static_cast<std::uint32_t>(seq));
  put32(v, 8, static_cast<std::uint32_t>(seq >> 32));
  put32(v, 12, crc32(std::span<const std::uint8_t>(v).subspan(kHeader)));
  put32(v, 16, static_cast<std::uint32_t>(v.size()));
  return v;
}

// The sequence number a big value carries, when it is whole: its own checksum holds, and it is
// byte for byte the value that number was written with (of length `len`, or the number's own).
inline std::optional<std::uint64_t> decode_big(std::span<const std::uint8_t> v, std::size_t len = 0) {
  if (v.size() < kHeader || get32(v.data()) != kMagic || get32(v.data() + 16) != v.size())
    return std::nullopt;
  if (crc32(v.subspan(kHeader)) != get32(v.data() + 12)) return std::nullopt;
  const std::uint64_t seq = get32(v.data() + 4) | std::uint64_t{get32(v.data() + 8)} << 32;
  const auto expect = big_value(seq, len);
  if (!std::equal(v.begin(), v.end(), expect.begin(), expect.end())) return std::nullopt;
  return seq;
}

inline std::string small_key(std::uint64_t seq) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "s/%010llu", static_cast<unsigned long long>(seq));
  return buf;
}

inline std::vector<std::uint8_t> small_value(std::uint64_t seq) {
  std::string text = "small value " + std::to_string(seq) + " ";
  std::vector<std::uint8_t> v;
  while (v.size() < 100) v.insert(v.end(), text.begin(), text.end());
  return v;
}

}  // namespace vesk::crash
