/*
 * Stores byte strings in three forms. Short input lives inside the object; longer input is copied
 * into a heap block that begins with an atomic reference count; a subslice is a window into such a
 * block and holds its own reference. The arc functions manage the block's life, from a count of
 * one to the release that frees it. The text and hash helpers read through bytes(), so they do not
 * depend on the form.
 */
#include "vesk/ivec.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "arc.hpp"
#include "lib.hpp"

namespace vesk {

// --- shared byte blocks -----------------------------------------------------------------------

namespace {
// The count occupies the first bytes of the block, where arc_from_slice constructs it; launder
// turns the raw byte pointer into a valid pointer to that object.
std::atomic<std::uint64_t>& block_count(std::uint8_t* block) {
  return *std::launder(reinterpret_cast<std::atomic<std::uint64_t>*>(block));
}
}  // namespace

// The returned block has a count of one, which belongs to the caller.
std::uint8_t* arc_from_slice(std::span<const std::uint8_t> bytes) {
  std::uint64_t n = bytes.size();
  if (n > std::numeric_limits<std::uint64_t>::max() - 15) fatal("capacity overflow");
  // Eight bytes for the count plus the data, rounded up to a multiple of eight: 23 bytes need 31
  // and get 32. The check above keeps n + 15 from wrapping.
  std::uint64_t size = (n + 15) & ~std::uint64_t{7};
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    fatal("assertion failed: isize::try_from(len).is_ok()");
  auto* block = static_cast<std::uint8_t*>(std::malloc(size));
  if (block == nullptr) fatal("failed to allocate Arc");
  new (block) std::atomic<std::uint64_t>(1);
  if (n > 0) std::memcpy(block + kArcHeader, bytes.data(), n);
  return block;
}

void arc_retain(std::uint8_t* block) noexcept {
  // A count that wraps to zero would free a live block later; nothing sane can continue.
  if (block_count(block).fetch_add(1, std::memory_order_seq_cst) + 1 == 0) std::abort();
}

void arc_release(std::uint8_t* block) noexcept {
  // fetch_sub returns the old count, so exactly one thread sees 1 and frees the block.
  if (block_count(block).fetch_sub(1, std::memory_order_seq_cst) == 1) {
    block_count(block).~atomic();
    std::free(block);
  }
}

std::uint64_t arc_count(const std::uint8_t* block) {
  return block_count(const_cast<std::uint8_t*>(block)).load(std::memory_order_seq_cst);
}

// --- IVec ---------------------------------------------------------------------------------------

IVec IVec::from_slice(std::span<const std::uint8_t> bytes) {
  IVec v;
  if (bytes.size() <= kInlineCapacity) {
    v.inline_.len = static_cast<std::uint8_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(v.inline_.bytes, bytes.data(), bytes.size());
  } else {
    v.form_ = Form::Remote;
    // The new block's first reference passes to `v`, so no retain is needed here.
    v.remote_.block = arc_from_slice(bytes);
    v.remote_.len = bytes.size();
  }
  return v;
}

IVec IVec::from_slice(std::string_view text) {
  return from_slice(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes are copied, not adopted, since a block needs its count in front of them. The vector's
// own buffer is freed on return.
IVec IVec::from_vec(std::vector<std::uint8_t>&& bytes) {
  std::vector<std::uint8_t> owned = std::move(bytes);
  return from_slice(std::span<const std::uint8_t>(owned));
}

IVec IVec::subslice(const IVec& base, std::size_t offset, std::size_t len) {
  if (base.form_ == Form::Inline) fatal("a subslice needs a shared block");
  IVec v;
  v.form_ = Form::Subslice;
  if (base.form_ == Form::Remote) {
    v.sub_.block = base.remote_.block;
    v.sub_.block_len = base.remote_.len;
    v.sub_.offset = offset;
  } else {
    // A window of a window refers straight to the block: offset 5 in a base at offset 10 becomes
    // 15.
    v.sub_.block = base.sub_.block;
    v.sub_.block_len = base.sub_.block_len;
    v.sub_.offset = base.sub_.offset + offset;
  }
  v.sub_.len = len;
  // The window's own reference keeps the block alive after `base` is gone.
  v.retain();
  (void)v.bytes();  // checks the window
  return v;
}

void IVec::retain_block(std::uint8_t* block) noexcept { arc_retain(block); }

void IVec::release_block(std::uint8_t* block) noexcept { arc_release(block); }

std::span<const std::uint8_t> IVec::subslice_bytes() const {
  static_assert(kBlockHeader == kArcHeader);
  if (form_ != Form::Subslice) fatal("unknown IVec form");
  std::uint64_t end = sub_.offset + sub_.len;
  // The first test catches a sum that wrapped: offset 4 with length 2^64 - 2 gives end 2.
  if (end < sub_.offset || end > sub_.block_len) fatal("range end index out of range for slice");
  return {sub_.block + kArcHeader + sub_.offset, sub_.len};
}

std::string IVec::debug() const {
  std::string out = "[";
  bool first = true;
  for (std::uint8_t b : bytes()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += "]";
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  const char* replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (rules out overlong
    // forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence and are replaced one at a time.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    bool complete = true;
    for (; j < len; ++j) {
      if (i + j >= s.size()) {
        complete = false;
        break;
      }
      std::uint8_t c = s[i + j];
      // Only the second byte has a narrowed range. E0 80 fails there, so each of its bytes gets
      // its own replacement.
      std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
      i += len;
    } else {
      out += replacement;
      // Skips only the bytes that fitted, so E2 82 41 gives one replacement and then 'A'.
      i += j;
    }
  }
  return out;
}

std::optional<std::string> ivec_to_string(std::optional<IVec> value) {
  if (!value) return std::nullopt;
  std::string text = utf8_lossy(value->bytes());
  value.reset();
  return text;
}

}  // namespace vesk

// Equal bytes hash alike whichever form holds them.
std::size_t std::hash<vesk::IVec>::operator()(const vesk::IVec& v) const noexcept {
  auto b = v.bytes();
  // Length first, then the bytes: the same as hashing the plain byte slice.
  std::size_t h = std::hash<std::uint64_t>{}(b.size());
  std::string_view sv(reinterpret_cast<const char*>(b.data()), b.size());
  return h ^ (std::hash<std::string_view>{}(sv) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}
