/*
 * Wraps file and directory system calls so that one process-wide hook can make them fail on
 * demand. An operation first asks the hook; a returned fault ends it with the fault's error, in
 * some reads and writes after a prefix was really transferred, and otherwise the real call runs.
 * Successful opens through create_new, open_read and open_rw are also reported back to the hook,
 * which can then link a File to its path. Handle operations show the hook the File, path
 * operations the path. len() bypasses the hook.
 */
#include "pagecache/io_seam.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace vesk {

namespace {

std::mutex hook_mu;
// Guarded by hook_mu. Shared ownership lets a call in progress keep using a hook that has just
// been replaced.
std::shared_ptr<IoFaultHook> hook_slot;
// Lets the common case (no hook) skip the mutex.
std::atomic<bool> hook_installed{false};

// The flag is only a hint and the slot under the mutex decides, so this can still return null
// after the flag read true, when a hook is being removed.
std::shared_ptr<IoFaultHook> current_hook() {
  if (!hook_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(hook_mu);
  return hook_slot;
}

// An empty result means go ahead with the real operation. The hook runs on a local shared_ptr with
// hook_mu already released, so slow hooks don't block other threads here.
std::optional<IoFault> check(IoOp op, const File* file, const std::filesystem::path& path,
                             std::uint64_t offset, std::size_t len) {
  auto hook = current_hook();
  if (!hook) return std::nullopt;
  return hook->check(op, file, path, offset, len);
}

void notify_opened(const Result<std::shared_ptr<File>>& r, const std::filesystem::path& path) {
  if (!r) return;
  if (auto hook = current_hook()) hook->opened(**r, path);
}

const std::filesystem::path kNoPath;

// Reads errno, so call it right after the failing call, before anything else can overwrite it.
Error os_error() { return Error::io(IoError::from_errno(errno)); }

}  // namespace

// The flag is raised before the slot is filled, yet a reader that sees it must wait for hook_mu,
// held until both are set, and so finds the new hook. Passing null removes the hook.
void set_io_fault_hook(std::shared_ptr<IoFaultHook> hook) {
  std::lock_guard lk(hook_mu);
  hook_installed.store(hook != nullptr, std::memory_order_release);
  hook_slot = std::move(hook);
}

Error injected_io_error(const char* text) {
  return Error::io(io_error_other(IoErrorKind::Other, text));
}

namespace io {

// A fault can leave a torn write: with 4096 bytes at offset 8192 and keep 512, bytes 8192 to 8703
// are written and the error is returned. A keep above the size is cut to it, so all the data may
// land although the caller sees a failure.
Result<void> pwrite_all(const File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (auto f = check(IoOp::Write, &file, kNoPath, offset, bytes.size())) {
    std::size_t keep = std::min(f->keep, bytes.size());
    if (keep > 0) (void)vesk::pwrite_all(file, bytes.first(keep), offset);
    return std::move(f->error);
  }
  return vesk::pwrite_all(file, bytes, offset);
}

Result<void> pread_exact(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (auto f = check(IoOp::Read, &file, kNoPath, offset, buf.size())) {
    std::size_t keep = std::min(f->keep, buf.size());
    // Reads up to the prefix instead of exactly it, as the injected error is returned whatever
    // this read yields.
    if (keep > 0) (void)vesk::pread_up_to(file, buf.first(keep), offset);
    return std::move(f->error);
  }
  return vesk::pread_exact(file, buf, offset);
}

Result<std::size_t> pread_up_to(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (auto f = check(IoOp::Read, &file, kNoPath, offset, buf.size())) {
    std::size_t keep = std::min(f->keep, buf.size());
    if (keep > 0) (void)vesk::pread_up_to(file, buf.first(keep), offset);
    return std::move(f->error);
  }
  return vesk::pread_up_to(file, buf, offset);
}

Result<void> sync_all(const File& file) {
  if (auto f = check(IoOp::Sync, &file, kNoPath, 0, 0)) return std::move(f->error);
  return file.sync_all();
}

Result<void> sync_data(const File& file) {
  if (auto f = check(IoOp::Sync, &file, kNoPath, 0, 0)) return std::move(f->error);
  return file.sync_data();
}

Result<void> set_len(const File& file, std::uint64_t len) {
  // The hook receives the new length in its offset argument.
  if (auto f = check(IoOp::SetLen, &file, kNoPath, len, 0)) return std::move(f->error);
  return file.set_len(len);
}

Result<std::uint64_t> len(const File& file) { return file.len(); }

Result<std::shared_ptr<File>> create_new(const std::filesystem::path& path) {
  if (auto f = check(IoOp::Create, nullptr, path, 0, 0)) return std::move(f->error);
  auto r = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
  notify_opened(r, path);
  return r;
}

Result<std::shared_ptr<File>> open_read(const std::filesystem::path& path) {
  if (auto f = check(IoOp::Open, nullptr, path, 0, 0)) return std::move(f->error);
  auto r = open_file(path, O_RDONLY);
  notify_opened(r, path);
  return r;
}

Result<std::shared_ptr<File>> open_rw(const std::filesystem::path& path, bool must_create) {
  if (auto f = check(IoOp::Open, nullptr, path, 0, 0)) return std::move(f->error);
  // Without must_create an existing file is opened as it is, contents kept; with it, an existing
  // file makes the open fail.
  auto r = open_file(path, O_RDWR | O_CREAT | (must_create ? O_EXCL : 0));
  notify_opened(r, path);
  return r;
}

Result<void> write_all(const File& file, std::span<const std::uint8_t> bytes) {
  // The offset given to the hook is a fixed 0, not the file position where the bytes will go.
  if (auto f = check(IoOp::Write, &file, kNoPath, 0, bytes.size())) {
    std::size_t keep = std::min(f->keep, bytes.size());
    if (keep > 0) (void)file_write_all(file, bytes.first(keep));
    return std::move(f->error);
  }
  return file_write_all(file, bytes);
}

Result<void> read_exact(const File& file, std::span<std::uint8_t> buf) {
  // Unlike the positioned reads, a fault here ignores keep: the buffer and the file position stay
  // untouched.
  if (auto f = check(IoOp::Read, &file, kNoPath, 0, buf.size())) return std::move(f->error);
  return file_read_exact(file, buf);
}

// Starts at the descriptor's current position, not at the file's beginning. A read error drops
// what was gathered so far.
Result<std::vector<std::uint8_t>> read_to_end(const File& file) {
  if (auto f = check(IoOp::Read, &file, kNoPath, 0, 0)) return std::move(f->error);
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[8192];
  for (;;) {
    ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (auto f = check(IoOp::Remove, nullptr, path, 0, 0)) return std::move(f->error);
  if (::unlink(path.c_str()) != 0) return os_error();
  return {};
}

Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir) {
  if (auto f = check(IoOp::List, nullptr, dir, 0, 0)) return std::move(f->error);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Error::io(IoError::from_errno(ec.value()));
  std::vector<std::filesystem::path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::io(IoError::from_errno(ec.value()));
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which stops the loop; without
  // this check a partial listing would pass for a full one.
  if (ec) return Error::io(IoError::from_errno(ec.value()));
  return out;
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  if (auto f = check(IoOp::SyncDir, nullptr, dir, 0, 0)) return std::move(f->error);
  // Opened and synced without the seam's own wrappers, so the hook hears of one SyncDir and no
  // separate open or sync.
  auto d = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return std::move(d).error();
  return (*d)->sync_all();
}

Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto hook = current_hook()) {
    if (auto f = hook->check_rename(from, to)) return std::move(f->error);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Refused before the hook hears of it: a hook takes a rename it is told of as done, and one
  // that replaced nothing must not be undone onto an existing file.
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling symlink at the target also counts as
  // existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
    errno = EEXIST;
    return os_error();
  }
  if (auto hook = current_hook()) {
    if (auto f = hook->check_rename(from, to)) return std::move(f->error);
  }
  // The check above is only for the hook; the kernel's refusal is what keeps a file that appears
  // meanwhile.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return os_error();
  return {};
}

Result<void> create_dir(const std::filesystem::path& dir) {
  if (auto f = check(IoOp::CreateDir, nullptr, dir, 0, 0)) return std::move(f->error);
  if (::mkdir(dir.c_str(), 0755) != 0) return os_error();
  return {};
}

// Creates missing ancestors from the top down. For "a/b" with neither present, it makes "a" and
// syncs ".", then makes "a/b" and syncs "a".
Result<void> ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path parent = dir.parent_path();
  if (dir.filename().empty() && !parent.empty()) return ensure_dir(parent);  // a trailing "/"
  if (!parent.empty() && parent != dir) {
    if (auto r = ensure_dir(parent); !r) return r;
  }
  if (auto r = create_dir(dir); !r) {
    // Another opener may have made it meanwhile.
    if (r.error().is<Error::Io>() && r.error().as<Error::Io>().error.kind() == IoErrorKind::AlreadyExists &&
        std::filesystem::is_directory(dir, ec))
      return {};
    return r;
  }
  // Syncing the parent makes the new directory entry itself durable; a bare name such as "a" has
  // an empty parent path, hence ".".
  return sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
}

}  // namespace io
}  // namespace vesk
