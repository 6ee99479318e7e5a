// Positions in the store's log, and where one logged item lives.
// Plain values; safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vesk {

// Position of a byte in the log as an endless stream; -1 stands before the first byte.
using Lsn = std::int64_t;
// Byte offset in the "db" file.
using LogOffset = std::uint64_t;
// Page number; 0 is the META page, 1 the id counter.
using PageId = std::uint64_t;

// Where a logged item lives: inline in the "db" file at the offset of its message, or in a blob
// file named by its blob pointer (the message at `offset` then carries only that pointer).
class DiskPointer {
 public:
  enum class Kind : std::uint8_t { Inline, Blob };

  static DiskPointer inline_at(LogOffset offset) { return DiskPointer(Kind::Inline, offset, 0); }
  static DiskPointer blob_at(LogOffset offset, Lsn blob_pointer) {
    return DiskPointer(Kind::Blob, offset, blob_pointer);
  }

  Kind kind() const { return kind_; }
  bool is_inline() const { return kind_ == Kind::Inline; }
  bool is_blob() const { return kind_ == Kind::Blob; }
  // The message's offset, for either variant.
  LogOffset lid() const { return offset_; }
  // (offset, blob pointer) of a blob pointer; asking an inline pointer stops the process.
  std::pair<LogOffset, Lsn> blob() const;

  // "Inline(4096)" or "Blob(0, 77)".
  std::string debug() const;

  friend bool operator==(const DiskPointer&, const DiskPointer&) = default;

 private:
  DiskPointer(Kind k, LogOffset o, Lsn b) : kind_(k), offset_(o), blob_pointer_(b) {}

  Kind kind_;
  LogOffset offset_;
  Lsn blob_pointer_;
};

}  // namespace vesk
