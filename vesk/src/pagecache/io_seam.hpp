// The one road by which the log layer touches the file system: the "db" file's positional reads,
// writes, syncs and length changes, and the blob files' create, read, remove and listing. In
// normal running each call goes straight to the positional I/O helpers; a test can install a
// fault hook that fails a chosen call, or lets it write or read only part of its bytes first
// (a torn write, a short read).
//
// Thread safety: every call may come from any thread. Installing or clearing the hook is safe at
// any time; calls already under way finish with the hook they started with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pagecache/parallel_io.hpp"

namespace vesk {

enum class IoOp : std::uint8_t { Write, Read, Sync, SetLen, Create, Open, Remove, List };

// What a hook makes of one call: `keep` bytes of a write or read still go through (the rest is
// lost), then the call fails with `error`.
struct IoFault {
  Error error;
  std::size_t keep = 0;
};

class IoFaultHook {
 public:
  virtual ~IoFaultHook() = default;
  // Called before each operation. `file` is the open file the call uses (null for path calls),
  // `path` the path of a path call (empty otherwise); `offset` and `len` describe a positional
  // transfer. Return a fault to make the call fail.
  virtual std::optional<IoFault> check(IoOp op, const File* file,
                                       const std::filesystem::path& path, std::uint64_t offset,
                                       std::size_t len) = 0;
};

void set_io_fault_hook(std::shared_ptr<IoFaultHook> hook);

// The error a test hook typically injects: an `Other` I/O error with the given text.
Error injected_io_error(const char* text);

namespace io {

Result<void> pwrite_all(const File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);
Result<void> pread_exact(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
Result<std::size_t> pread_up_to(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
Result<void> sync_all(const File& file);
Result<void> set_len(const File& file, std::uint64_t len);
Result<std::uint64_t> len(const File& file);

// Creates a new file for writing; an existing file is refused (AlreadyExists).
Result<std::shared_ptr<File>> create_new(const std::filesystem::path& path);
Result<std::shared_ptr<File>> open_read(const std::filesystem::path& path);
// Writes the whole buffer at the file's position.
Result<void> write_all(const File& file, std::span<const std::uint8_t> bytes);
// Reads exactly the buffer's length at the file's position (UnexpectedEof when it ends first).
Result<void> read_exact(const File& file, std::span<std::uint8_t> buf);
// Reads everything from the file's position to its end.
Result<std::vector<std::uint8_t>> read_to_end(const File& file);
Result<void> remove_file(const std::filesystem::path& path);
// The entries of a directory, in listing order.
Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir);

}  // namespace io
}  // namespace vesk
