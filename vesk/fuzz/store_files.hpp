// A store directory packed into one byte string, the form the open fuzzer reads and its seeds are
// written in: a run of entries, each a one-byte name length, the name relative to the store
// directory, a four-byte little-endian data length and the data. A length past the end takes what
// is left. Only the store's own names are unpacked ("db", "conf", "snap." + hex digits, "blobs/" +
// a decimal number, optionally signed), so no input can write outside the directory. The
// segments' and messages' checksums, and those of blob and snapshot files, are put right when an
// input is unpacked, so that mutations reach the decoders behind them rather than stopping at the
// first checksum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib.hpp"
#include "pagecache/logger.hpp"

namespace vesk::fuzzing {

// Seeds are made with this segment size (make_open_seeds.cpp); a "conf" that names another one
// is refused at once, which is one more way for an input to end in a clean error.
inline constexpr std::uint64_t kSegmentSize = 4096;

using StoreFiles = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

inline bool is_store_name(const std::string& name) {
  auto all = [](std::string_view s, auto pred) {
    if (s.empty()) return false;
    for (char c : s)
      if (!pred(c)) return false;
    return true;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view n = name;
  if (n == "db" || n == "conf") return true;
  if (n.starts_with("snap.")) return n.size() <= 5 + 16 && all(n.substr(5), hex);
  if (n.starts_with("blobs/")) {
    std::string_view d = n.substr(6);
    if (d.starts_with("-")) d.remove_prefix(1);
    return d.size() <= 20 && all(d, digit);
  }
  return false;
}

inline StoreFiles unpack(std::span<const std::uint8_t> in) {
  StoreFiles out;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t name_len = in[at++];
    if (in.size() - at < name_len) break;
    std::string name(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + name_len));
    at += name_len;
    std::size_t len = 0;
    for (int i = 0; i < 4 && at < in.size(); ++i) len |= std::size_t{in[at++]} << (8 * i);
    len = std::min(len, in.size() - at);
    std::vector<std::uint8_t> data(in.begin() + static_cast<std::ptrdiff_t>(at),
                                   in.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    if (is_store_name(name)) out.emplace_back(std::move(name), std::move(data));
  }
  return out;
}

inline std::vector<std::uint8_t> pack(const StoreFiles& files) {
  std::vector<std::uint8_t> out;
  for (const auto& [name, data] : files) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Every store file under `dir`, in a fixed order.
inline StoreFiles read_store(const std::filesystem::path& dir) {
  StoreFiles out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().lexically_relative(dir).string();
    if (!is_store_name(name)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(name, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Checksums are put right before the files are written, so that mutations reach the decoders
// behind them rather than stopping at the first checksum. Segment headers and every message that
// still parses get theirs; blob and snapshot files get theirs over their whole content.
inline void repair_checksums(const std::string& name, std::vector<std::uint8_t>& bytes,
                             std::uint64_t segment_size) {
  if (name == "db") {
    for (std::size_t seg = 0; seg + vesk::SEG_HEADER_LEN <= bytes.size(); seg += segment_size) {
      std::uint8_t* h = bytes.data() + seg;
      put32(h, ~vesk::crc32(std::span<const std::uint8_t>(h + 4, vesk::SEG_HEADER_LEN - 4)));
      const std::size_t end = std::min<std::size_t>(seg + segment_size, bytes.size());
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

// Unpacks an input into `dir`, which must hold an empty "blobs" folder, checksums put right.
inline void write_store(const std::filesystem::path& dir, std::span<const std::uint8_t> packed,
                        std::uint64_t segment_size) {
  for (auto& [name, bytes] : unpack(packed)) {
    repair_checksums(name, bytes, segment_size);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace vesk::fuzzing
