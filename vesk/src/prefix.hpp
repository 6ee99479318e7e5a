// Key prefix encoding of tree nodes.
//
// A node cuts the leading bytes that every key between its bounds shares (its prefix, the first
// `prefix_len` bytes of its `lo`) from each key it stores. These helpers rebuild a full key from
// a prefix and a stored key, and move a stored key from one prefix length to another when a split
// or a merge changes a node's prefix. Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/ivec.hpp"

namespace vesk {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan bytes_of(const IVec& v) { return v.bytes(); }

// Byte order with the shorter string first on a common prefix (the order of IVec).
inline std::strong_ordering compare_bytes(ByteSpan a, ByteSpan b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// Number of leading bytes in which `a` and `b` agree, counted up to the shorter length and never
// more than 255 (a prefix length is one byte).
std::uint8_t common_prefix_len(ByteSpan a, ByteSpan b);

// The prefix bytes followed by the suffix bytes.
IVec prefix_decode(ByteSpan prefix, ByteSpan suffix);

// The bytes of `prefix` then `key`, without their first `skip` bytes (empty when nothing
// remains).
std::vector<std::uint8_t> collect_key_bytes(ByteSpan prefix, ByteSpan key, std::size_t skip);

// The stored form, under a prefix of `new_prefix_len` bytes, of the key stored as `key` under
// `old_prefix`. Works for longer and shorter new prefixes alike.
IVec reencode_keys(ByteSpan old_prefix, const IVec& key, std::size_t new_prefix_len);

}  // namespace vesk
