// The META record: the map from tree name to the page id of the tree's root, the content of
// page 0. Its byte form is an uncounted run of (name, root) entries in ascending name order; an
// empty record is zero bytes. Pure codecs; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vesk/disk_pointer.hpp"
#include "vesk/ivec.hpp"
#include "vesk/result.hpp"

namespace vesk {

struct Meta {
  std::map<IVec, PageId> inner;

  // `Meta { inner: {[97]: 2} }`
  std::string debug() const;
  friend bool operator==(const Meta&, const Meta&) = default;
};

std::uint64_t meta_serialized_size(const Meta& meta);
// Writes the byte form at the front of `out` and advances it.
void serialize_meta(const Meta& meta, std::span<std::uint8_t>& out);
std::vector<std::uint8_t> serialize_meta_to_vec(const Meta& meta);
// Decodes a payload; of entries naming one tree twice the later wins. The first entry that does
// not decode makes the whole payload Corruption.
Result<Meta> collect_meta_entries(std::span<const std::uint8_t> payload);

}  // namespace vesk
