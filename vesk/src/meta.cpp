/*
 * Turns the map of names to root pages into bytes and back. Writing relies on the map's own order,
 * while reading collects entries in payload order and sorts them before they enter the map.
 */
#include "meta.hpp"

#include <algorithm>

#include "serialization.hpp"

namespace vesk {

std::string Meta::debug() const {
  std::string out = "Meta { inner: {";
  bool first = true;
  for (const auto& [name, root] : inner) {
    if (!first) out += ", ";
    first = false;
    out += name.debug() + ": " + std::to_string(root);
  }
  return out + "} }";
}

std::uint64_t meta_serialized_size(const Meta& meta) { return map_entries_serialized_size(meta.inner); }

void serialize_meta(const Meta& meta, std::span<std::uint8_t>& out) {
  serialize_map_entries(meta.inner, out);
}

std::vector<std::uint8_t> serialize_meta_to_vec(const Meta& meta) {
  std::vector<std::uint8_t> out(meta_serialized_size(meta));
  std::span<std::uint8_t> d(out);
  serialize_meta(meta, d);
  return out;
}

Result<Meta> collect_meta_entries(std::span<const std::uint8_t> payload) {
  std::vector<std::pair<IVec, PageId>> entries;
  EntryReader reader(payload);
  for (;;) {
    auto next = reader.next_deserialized_entry();
    if (!next) return std::move(next).error();
    // A success without an entry means the payload is used up, the one normal way out of the loop.
    if (!next.value()) break;
    entries.push_back(std::move(*next.value()));
  }
  // Stability keeps equal names in payload order, so (a, 2) followed by (a, 5) ends as a: 5.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Meta meta;
  for (auto& [name, root] : entries) meta.inner.insert_or_assign(std::move(name), root);
  return meta;
}

}  // namespace vesk
