/*
 * Converts tree keys between their full form and the form stored without a node's prefix.
 * reencode_keys handles a changed prefix length through collect_key_bytes, which reads prefix and
 * key as one string.
 */
#include "prefix.hpp"

#include <algorithm>

namespace vesk {

// The cap of 255 keeps the cast lossless.
std::uint8_t common_prefix_len(ByteSpan a, ByteSpan b) {
  const std::size_t limit = std::min<std::size_t>({a.size(), b.size(), 255});
  std::size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return static_cast<std::uint8_t>(n);
}

IVec prefix_decode(ByteSpan prefix, ByteSpan suffix) {
  if (suffix.empty()) return IVec::from_slice(prefix);
  if (prefix.empty()) return IVec::from_slice(suffix);
  std::vector<std::uint8_t> out;
  out.reserve(prefix.size() + suffix.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return IVec::from_vec(std::move(out));
}

// With prefix "ab", key "cde" and skip 3, copying starts at key index 1 and gives "de"; skip 1
// gives "bcde".
std::vector<std::uint8_t> collect_key_bytes(ByteSpan prefix, ByteSpan key, std::size_t skip) {
  std::vector<std::uint8_t> out;
  // Returning here also keeps the unsigned subtraction below from wrapping.
  if (skip >= prefix.size() + key.size()) return out;
  out.reserve(prefix.size() + key.size() - skip);
  if (skip < prefix.size()) {
    out.insert(out.end(), prefix.begin() + static_cast<std::ptrdiff_t>(skip), prefix.end());
    out.insert(out.end(), key.begin(), key.end());
  } else {
    out.insert(out.end(), key.begin() + static_cast<std::ptrdiff_t>(skip - prefix.size()), key.end());
  }
  return out;
}

IVec reencode_keys(ByteSpan old_prefix, const IVec& key, std::size_t new_prefix_len) {
  // The common case of an unchanged prefix keeps the stored key and its buffer.
  if (new_prefix_len == old_prefix.size()) return key;
  return IVec::from_vec(collect_key_bytes(old_prefix, key.bytes(), new_prefix_len));
}

}  // namespace vesk
