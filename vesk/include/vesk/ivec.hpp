// IVec: the store's immutable byte string (keys, values, node bounds, tree names).
//
// Strings of up to 22 bytes live inside the value; longer ones live in a shared byte block (an
// atomic reference count followed by the bytes), so copying a long string never copies its
// bytes. Which form a value has changes only its cost: equality, ordering and hashing look at
// the bytes alone.
//
// Thread safety: values are immutable and may be copied, moved and released from any thread;
// the only shared word is a block's reference count, changed atomically.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class IVec {
 public:
  static constexpr std::size_t kInlineCapacity = 22;
  enum class Form : std::uint8_t { Inline, Remote, Subslice };

  // The empty string.
  IVec() noexcept : form_(Form::Inline) {
    std::memset(&sub_, 0, sizeof sub_);
    inline_.len = 0;
  }
  // Copies, moves and releases sit on every path of the tree (keys, values, bounds of every
  // node copied or freed), so they live here, where the compiler sees that an inline string
  // needs no count at all.
  IVec(const IVec& other) noexcept : form_(other.form_) {
    std::memcpy(&sub_, &other.sub_, sizeof sub_);
    retain();
  }
  IVec(IVec&& other) noexcept : form_(other.form_) {
    std::memcpy(&sub_, &other.sub_, sizeof sub_);
    other.form_ = Form::Inline;
    other.inline_.len = 0;
  }
  IVec& operator=(const IVec& other) noexcept {
    if (this != &other) {
      other.retain();
      release();
      form_ = other.form_;
      std::memcpy(&sub_, &other.sub_, sizeof sub_);
    }
    return *this;
  }
  IVec& operator=(IVec&& other) noexcept {
    if (this != &other) {
      release();
      form_ = other.form_;
      std::memcpy(&sub_, &other.sub_, sizeof sub_);
      other.form_ = Form::Inline;
      other.inline_.len = 0;
    }
    return *this;
  }
  ~IVec() {
    if (form_ != Form::Inline) release_block(block());
  }

  // Up to 22 bytes are copied into the value, longer input into a new shared block.
  static IVec from_slice(std::span<const std::uint8_t> bytes);
  static IVec from_slice(std::string_view text);
  // Same rule; the vector is consumed and its storage released (never adopted as the block).
  static IVec from_vec(std::vector<std::uint8_t>&& bytes);
  // A window of `len` bytes at `offset` into the bytes of `base`, sharing its block; `base` must
  // not be inline. Stops the process when the window leaves the block.
  static IVec subslice(const IVec& base, std::size_t offset, std::size_t len);

  Form form() const { return form_; }
  // The bytes; for a window, checked against its block first.
  std::span<const std::uint8_t> bytes() const {
    switch (form_) {
      case Form::Inline:
        return {inline_.bytes, inline_.len};
      case Form::Remote:
        return {remote_.block + kBlockHeader, remote_.len};
      case Form::Subslice:
        break;
    }
    return subslice_bytes();
  }
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }

  // "[110, 111]": the byte values in decimal.
  std::string debug() const;

  friend bool operator==(const IVec& a, const IVec& b) {
    auto x = a.bytes();
    auto y = b.bytes();
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  }
  friend std::strong_ordering operator<=>(const IVec& a, const IVec& b) {
    auto x = a.bytes();
    auto y = b.bytes();
    std::size_t n = x.size() < y.size() ? x.size() : y.size();
    int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);  // memcmp compares unsigned bytes
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return x.size() <=> y.size();
  }

 private:
  // The size of a shared block's count, in front of its bytes.
  static constexpr std::size_t kBlockHeader = 8;

  std::uint8_t* block() const { return form_ == Form::Remote ? remote_.block : sub_.block; }
  void retain() const noexcept {
    if (form_ != Form::Inline) retain_block(block());
  }
  // Leaves the empty inline string behind.
  void release() noexcept {
    if (form_ != Form::Inline) release_block(block());
    form_ = Form::Inline;
    inline_.len = 0;
  }
  static void retain_block(std::uint8_t* block) noexcept;
  static void release_block(std::uint8_t* block) noexcept;
  // The checked window of a subslice.
  std::span<const std::uint8_t> subslice_bytes() const;

  Form form_;
  union {
    struct {
      std::uint8_t len;
      std::uint8_t bytes[kInlineCapacity];
    } inline_;
    struct {
      std::uint8_t* block;
      std::uint64_t len;
    } remote_;
    struct {
      std::uint64_t offset;
      std::uint64_t len;
      std::uint8_t* block;
      std::uint64_t block_len;
    } sub_;
  };
};

// The operations by the names the rest of the store uses.
inline IVec ivec_from_slice(std::span<const std::uint8_t> b) { return IVec::from_slice(b); }
inline IVec ivec_from_vec(std::vector<std::uint8_t>&& v) { return IVec::from_vec(std::move(v)); }
inline std::span<const std::uint8_t> ivec_as_bytes(const IVec& v) { return v.bytes(); }
inline bool ivec_eq(const IVec& a, const IVec& b) { return a == b; }
inline std::strong_ordering ivec_cmp(const IVec& a, const IVec& b) { return a <=> b; }
inline std::string ivec_debug(const IVec& v) { return v.debug(); }

// The application's conversion of a value it read: none stays none, otherwise the bytes decoded
// as UTF-8 with every invalid sequence replaced by U+FFFD.
std::optional<std::string> ivec_to_string(std::optional<IVec> value);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vesk

template <>
struct std::hash<vesk::IVec> {
  std::size_t operator()(const vesk::IVec& v) const noexcept;
};
