/*
 * Encodes and decodes the store's values over byte spans that shrink as they are used. Larger
 * forms are built from smaller ones: byte strings, pointers and optional offsets rest on the
 * varint, and fixed-width integers on a little-endian byte loop. Writers check for room before
 * they write and stop the process if it is lacking, while readers check the remaining length and
 * return Corruption. Each size function must agree with its writer, because callers size their
 * buffers from it.
 */
#include "serialization.hpp"

#include <cstring>

#include "lib.hpp"

namespace vesk {

namespace {
Error short_input() { return Error::corruption(); }

void need(const Dest& out, std::size_t n) {
  if (out.size() < n) fatal("assertion failed: buf.len() >= amount");
}

void put_le(std::uint64_t v, std::size_t n, Dest& out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out = out.subspan(n);
}

// Takes the cursor by value, so the caller's position does not move; the caller checks that n
// bytes are there and advances itself.
std::uint64_t get_le(Cursor in, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}
}  // namespace

// The limits follow from the layout: two bytes reach 240 + 7 * 256 + 255 = 2287, three reach 2288
// + 65535 = 67823. Beyond that, the loop finds the fewest whole bytes that hold v, plus one for
// the length byte: 100000 is below 2^24 and takes 4.
std::size_t varint_serialized_size(std::uint64_t v) {
  if (v <= 240) return 1;
  if (v <= 2287) return 2;
  if (v <= 67823) return 3;
  for (std::size_t n = 3; n < 8; ++n) {
    if (v < (std::uint64_t{1} << (8 * n))) return n + 1;
  }
  return 9;
}

std::size_t serialize_varint(std::uint64_t v, Dest& out) {
  std::size_t size = varint_serialized_size(v);
  need(out, size);
  if (v <= 240) {
    out[0] = static_cast<std::uint8_t>(v);
  } else if (v <= 2287) {
    // For 2287 the difference is 2047, giving the bytes 248 and 255; the first byte thus stays
    // within 241 to 248.
    out[0] = static_cast<std::uint8_t>(241 + ((v - 240) >> 8));
    out[1] = static_cast<std::uint8_t>((v - 240) & 255);
  } else if (v <= 67823) {
    std::uint64_t d = v - 2288;
    out[0] = 249;
    out[1] = static_cast<std::uint8_t>(d >> 8);
    out[2] = static_cast<std::uint8_t>(d & 255);
  } else {
    std::size_t n = size - 1;
    // n runs from 3 to 8, so this byte is 250 to 255. 100000 becomes 250, 160, 134, 1.
    out[0] = static_cast<std::uint8_t>(247 + n);
    // put_le advances the span it is given, so it gets a separate one; out moves once, below, by
    // the full size.
    Dest rest = out.subspan(1);
    put_le(v, n, rest);
  }
  out = out.subspan(size);
  return size;
}

// The first byte alone decides the length, and the cursor moves only on success. A form longer
// than the writer would choose still decodes: 250, 5, 0, 0 gives 5.
Result<std::uint64_t> deserialize_varint(Cursor& in) {
  if (in.empty()) return short_input();
  std::uint8_t b = in[0];
  std::uint64_t v;
  std::size_t used;
  if (b <= 240) {
    v = b;
    used = 1;
  } else if (b <= 248) {
    if (in.size() < 2) return short_input();
    v = 240 + std::uint64_t{b - 241u} * 256 + in[1];
    used = 2;
  } else if (b == 249) {
    if (in.size() < 3) return short_input();
    v = 2288 + (std::uint64_t{in[1]} << 8) + in[2];
    used = 3;
  } else {
    std::size_t n = b - 247u;
    if (in.size() < 1 + n) return short_input();
    v = get_le(in.subspan(1), n);
    used = 1 + n;
  }
  in = in.subspan(used);
  return v;
}

std::vector<std::uint8_t> serialize_varint_to_vec(std::uint64_t v) {
  std::vector<std::uint8_t> out(varint_serialized_size(v));
  Dest d(out);
  serialize_varint(v, d);
  return out;
}

void serialize_u64_le(std::uint64_t v, Dest& out) {
  need(out, 8);
  put_le(v, 8, out);
}

void serialize_i64_le(std::int64_t v, Dest& out) {
  serialize_u64_le(static_cast<std::uint64_t>(v), out);
}

Result<std::uint64_t> deserialize_u64_le(Cursor& in) {
  if (in.size() < 8) return short_input();
  std::uint64_t v = get_le(in, 8);
  in = in.subspan(8);
  return v;
}

Result<std::int64_t> deserialize_i64_le(Cursor& in) {
  auto v = deserialize_u64_le(in);
  if (!v) return std::move(v).error();
  return static_cast<std::int64_t>(*v);
}

std::size_t ivec_serialized_size(const IVec& v) {
  return varint_serialized_size(v.size()) + v.size();
}

std::size_t serialize_ivec(const IVec& v, Dest& out) {
  auto bytes = v.bytes();
  std::size_t amount = ivec_serialized_size(v);
  // Checks length and content together, so nothing is written unless the whole value fits.
  need(out, amount);
  serialize_varint(bytes.size(), out);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  out = out.subspan(bytes.size());
  return amount;
}

Result<IVec> deserialize_ivec(Cursor& in) {
  // Reading through a copy leaves the caller's cursor in place when the length or the content is
  // cut short.
  Cursor c = in;
  auto len = deserialize_varint(c);
  if (!len) return std::move(len).error();
  // Must come before first(), whose behaviour is undefined for a count beyond the span.
  if (*len > c.size()) return short_input();
  IVec v = IVec::from_slice(c.first(*len));
  in = c.subspan(*len);
  return v;
}

std::size_t disk_pointer_serialized_size(const DiskPointer& p) {
  return 1 + varint_serialized_size(p.lid()) + (p.is_blob() ? 8 : 0);
}

void serialize_disk_pointer(const DiskPointer& p, Dest& out) {
  need(out, disk_pointer_serialized_size(p));
  out[0] = p.is_blob() ? 1 : 0;
  out = out.subspan(1);
  serialize_varint(p.lid(), out);
  if (p.is_blob()) serialize_i64_le(p.blob().second, out);
}

Result<DiskPointer> deserialize_disk_pointer(Cursor& in) {
  // The shortest pointer is a tag and a one-byte varint.
  if (in.size() < 2) return short_input();
  std::uint8_t tag = in[0];
  if (tag > 1) return short_input();
  Cursor c = in.subspan(1);
  auto offset = deserialize_varint(c);
  if (!offset) return std::move(offset).error();
  if (tag == 0) {
    in = c;
    return DiskPointer::inline_at(*offset);
  }
  auto blob = deserialize_i64_le(c);
  if (!blob) return std::move(blob).error();
  in = c;
  return DiskPointer::blob_at(*offset, *blob);
}

void serialize_optional_lsn(std::optional<Lsn> v, Dest& out) {
  // Shifting the non-negative values frees 0 to mean none: 0 is stored as 1, 41 as 42, and -1
  // stays -1.
  std::int64_t stored = !v ? 0 : (*v >= 0 ? *v + 1 : *v);
  serialize_i64_le(stored, out);
}

Result<std::optional<Lsn>> deserialize_optional_lsn(Cursor& in) {
  auto n = deserialize_i64_le(in);
  if (!n) return std::move(n).error();
  if (*n == 0) return std::optional<Lsn>{};
  return std::optional<Lsn>{*n > 0 ? *n - 1 : *n};
}

std::size_t optional_log_offset_serialized_size(std::optional<LogOffset> v) {
  return varint_serialized_size(v ? *v + 1 : 0);
}

void serialize_optional_log_offset(std::optional<LogOffset> v, Dest& out) {
  serialize_varint(v ? *v + 1 : 0, out);
}

Result<std::optional<LogOffset>> deserialize_optional_log_offset(Cursor& in) {
  auto n = deserialize_varint(in);
  if (!n) return std::move(n).error();
  if (*n == 0) return std::optional<LogOffset>{};
  return std::optional<LogOffset>{*n - 1};
}

// No memory is reserved for n, since it may far exceed what the input holds. A bad item discards
// those already read.
Result<std::vector<std::uint64_t>> deserialize_varint_vec(std::uint64_t n, Cursor& in) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n && !in.empty(); ++i) {
    auto v = deserialize_varint(in);
    if (!v) return std::move(v).error();
    out.push_back(*v);
  }
  return out;
}

Result<std::vector<IVec>> deserialize_ivecs(std::uint64_t n, Cursor& in) {
  std::vector<IVec> out;
  for (std::uint64_t i = 0; i < n && !in.empty(); ++i) {
    auto v = deserialize_ivec(in);
    if (!v) return std::move(v).error();
    out.push_back(std::move(v).value());
  }
  return out;
}

// No entry count is written, so a reader can find the end of the run only by the end of its input.
std::size_t map_entries_serialized_size(const std::map<IVec, std::uint64_t>& m) {
  std::size_t n = 0;
  for (const auto& [k, v] : m) n += ivec_serialized_size(k) + varint_serialized_size(v);
  return n;
}

void serialize_map_entries(const std::map<IVec, std::uint64_t>& m, Dest& out) {
  for (const auto& [k, v] : m) {
    serialize_ivec(k, out);
    serialize_varint(v, out);
  }
}

Result<std::optional<std::pair<IVec, std::uint64_t>>> EntryReader::next_deserialized_entry() {
  using Entry = std::optional<std::pair<IVec, std::uint64_t>>;
  if (failed_ || in_.empty()) return Entry{};
  auto key = deserialize_ivec(in_);
  if (!key) {
    // A failed value leaves in_ just past its key; without this flag the next call would read the
    // value's bytes as a key.
    failed_ = true;
    return std::move(key).error();
  }
  auto value = deserialize_varint(in_);
  if (!value) {
    failed_ = true;
    return std::move(value).error();
  }
  return Entry{std::pair{std::move(key).value(), *value}};
}

}  // namespace vesk
