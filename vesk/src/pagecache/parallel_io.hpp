// Positional file I/O and the exclusive store lock.
//
// The "db" file is read and written at explicit offsets from many threads at once, so nothing
// here uses or moves a shared file position (pread/pwrite on one descriptor). Whole-buffer loops
// retry EINTR and nothing else. The lock is flock(LOCK_EX|LOCK_NB): unlike classic fcntl record
// locks it also refuses a second descriptor in the same process, and closing some other
// descriptor of the file does not drop it. It lasts until this descriptor is closed.
//
// Thread safety: any number of threads may use one `File` at once; keeping concurrent writes on
// distinct ranges is the callers' business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vesk/result.hpp"

namespace vesk {

// An open file descriptor, closed when the `File` goes.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  Result<std::uint64_t> len() const;
  Result<void> set_len(std::uint64_t len) const;
  // Flushes data and metadata to stable storage.
  Result<void> sync_all() const;
  // Flushes the contents and the length to stable storage, and of the rest of the metadata only
  // what reading them back needs (fdatasync): no timestamps, so overwriting bytes in place waits
  // for no journal commit.
  Result<void> sync_data() const;

 private:
  int fd_;
};

// Writes all bytes at the offset; a write that takes zero bytes fails with WriteZero
// "failed to write whole buffer".
Result<void> pwrite_all(const File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Fills the whole buffer from the offset; the end of the file first fails with UnexpectedEof
// "failed to fill whole buffer".
Result<void> pread_exact(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
// Reads up to the buffer's length from the offset, stopping early at the end of the file;
// returns the count read.
Result<std::size_t> pread_up_to(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
// Writes all bytes at the file's current position (the small files of the store directory).
Result<void> file_write_all(const File& file, std::span<const std::uint8_t> bytes);
// Fills the whole buffer from the file's current position; the end of the file first fails with
// UnexpectedEof "failed to fill whole buffer".
Result<void> file_read_exact(const File& file, std::span<std::uint8_t> buf);
// Takes the exclusive lock on the whole file without waiting; fails at once with the system's
// error when another descriptor, in this or another process, holds it.
Result<void> try_lock_exclusive(const File& file);

// Opens a file with open(2) flags; the error is the system's.
Result<std::shared_ptr<File>> open_file(const std::filesystem::path& path, int flags, int mode = 0644);

}  // namespace vesk
