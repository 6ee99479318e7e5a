/*
 * Wraps POSIX calls on one owned descriptor so that a failure comes back as an `Error` built from
 * errno. The transfer loops advance by what each system call really moved, so a short read or
 * write goes on where it stopped. `open_file` makes the shared `File` that the other functions
 * borrow. The calls with an offset leave the file position alone, while `file_write_all` and
 * `file_read_exact` move it.
 */
#include "pagecache/parallel_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace vesk {

namespace {
// Call this directly after the failing system call: a later call may overwrite errno.
Error last_os_error() { return Error::io(IoError::from_errno(errno)); }
}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> File::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::set_len(std::uint64_t len) const {
  // A shorter length discards the tail; a longer one adds a range that reads as zeros.
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<void> File::sync_all() const {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<void> File::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<void> pwrite_all(const File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0)
      return Error::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // Span and offset move together: after 3 of 8 bytes at offset 100, the next call writes 5
    // bytes at 103.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> pread_exact(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  while (!buf.empty()) {
    ssize_t n = ::pread(file.fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // The loop asks for at least one byte, so zero can only mean the end of the file. Bytes read
    // before that stay in the buffer.
    if (n == 0)
      return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> pread_up_to(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t total = 0;
  while (total < buf.size()) {
    // After 100 of 300 bytes this asks for 200 more at offset + 100.
    ssize_t n = ::pread(file.fd(), buf.data() + total, buf.size() - total,
                        static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

Result<void> file_write_all(const File& file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0)
      return Error::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> file_read_exact(const File& file, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    ssize_t n = ::read(file.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0)
      return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> try_lock_exclusive(const File& file) {
  // With LOCK_NB a held lock shows up as EWOULDBLOCK instead of a wait.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return last_os_error();
  return {};
}

Result<std::shared_ptr<File>> open_file(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    // O_CLOEXEC is added whatever the caller passes: a program started by exec would otherwise
    // inherit the descriptor and keep the flock alive after this process closed it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return std::make_shared<File>(fd);
}

}  // namespace vesk
