// Byte forms of the values the store writes: varints, fixed-width little-endian integers, byte
// strings, disk pointers, optional positions and sequences.
//
// Writers take a destination span with room for the value, write at its front and advance it;
// callers size the buffer first with the size functions (a destination that is too short is a
// broken invariant and stops the process). Readers take a cursor over the remaining input,
// consume exactly the value's bytes and return it, or `Corruption` (no location) when the input
// ends too soon or holds an impossible tag. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vesk/disk_pointer.hpp"
#include "vesk/ivec.hpp"
#include "vesk/result.hpp"

namespace vesk {

using Dest = std::span<std::uint8_t>;
using Cursor = std::span<const std::uint8_t>;

// Varint: 0..240 in one byte, up to 2287 in two, up to 67823 in three, then a length byte
// 250..255 and 3..8 little-endian bytes.
std::size_t varint_serialized_size(std::uint64_t v);
std::size_t serialize_varint(std::uint64_t v, Dest& out);
Result<std::uint64_t> deserialize_varint(Cursor& in);
std::vector<std::uint8_t> serialize_varint_to_vec(std::uint64_t v);

void serialize_u64_le(std::uint64_t v, Dest& out);
void serialize_i64_le(std::int64_t v, Dest& out);
Result<std::uint64_t> deserialize_u64_le(Cursor& in);
Result<std::int64_t> deserialize_i64_le(Cursor& in);

// Byte string: varint length, then the bytes.
std::size_t ivec_serialized_size(const IVec& v);
std::size_t serialize_ivec(const IVec& v, Dest& out);
Result<IVec> deserialize_ivec(Cursor& in);

// Disk pointer: tag 0 and the offset as a varint, or tag 1, the offset and the 8-byte blob
// pointer.
std::size_t disk_pointer_serialized_size(const DiskPointer& p);
void serialize_disk_pointer(const DiskPointer& p, Dest& out);
Result<DiskPointer> deserialize_disk_pointer(Cursor& in);

// Optional lsn in 8 bytes: 0 none, v + 1 for v >= 0, v itself for v < 0.
void serialize_optional_lsn(std::optional<Lsn> v, Dest& out);
Result<std::optional<Lsn>> deserialize_optional_lsn(Cursor& in);
// Optional offset as a varint: 0 none, v + 1 otherwise.
std::size_t optional_log_offset_serialized_size(std::optional<LogOffset> v);
void serialize_optional_log_offset(std::optional<LogOffset> v, Dest& out);
Result<std::optional<LogOffset>> deserialize_optional_log_offset(Cursor& in);

// Counted sequences: up to n items; input that runs out early gives a shorter vector, not an
// error.
Result<std::vector<std::uint64_t>> deserialize_varint_vec(std::uint64_t n, Cursor& in);
Result<std::vector<IVec>> deserialize_ivecs(std::uint64_t n, Cursor& in);

// Uncounted run of (byte string, varint) entries in ascending key order.
std::size_t map_entries_serialized_size(const std::map<IVec, std::uint64_t>& m);
void serialize_map_entries(const std::map<IVec, std::uint64_t>& m, Dest& out);

// Steps through an uncounted entry run: each call gives the next entry, or nothing at the end of
// the run. After a failure the next call reports the end.
class EntryReader {
 public:
  explicit EntryReader(Cursor in) : in_(in) {}
  Result<std::optional<std::pair<IVec, std::uint64_t>>> next_deserialized_entry();

 private:
  Cursor in_;
  bool failed_ = false;
};

}  // namespace vesk
