// The one road by which the store touches the file system where it matters for crash safety:
// the "db" file's positional reads, writes, syncs and length changes; the blob files' create,
// read, remove and listing; the small files of the store directory ("conf", snapshots) with their
// renames; the directories' creation and syncs. In normal running each call goes straight to the
// positional I/O helpers; a test can install a fault hook that fails a chosen call, or lets it
// write or read only part of its bytes first (a torn write, a short read), or that records what a
// power cut would keep.
//
// What each operation means for durability (what a power cut may keep of it):
//   Write    bytes written to an open file. They may be lost, in whole or in part, until a Sync of
//            that file succeeds.
//   Read     bytes read from an open file; no effect on disk.
//   Sync     fsync (`sync_all`) or fdatasync (`sync_data`) of an open file: its contents and
//            length written so far survive a power cut. It does not make the file's directory
//            entry durable (see SyncDir).
//   SetLen   a length change (truncate or extend) of an open file; durable after a Sync of it.
//   Create   creates a new file at `path` (refused when it exists). The new entry survives a power
//            cut only after a SyncDir of its directory; until then the file may vanish, or come
//            back empty or short even after a Sync of the file.
//   Open     opens the file at `path`; `open_rw` may create it, which is then a new entry as for
//            Create.
//   Remove   unlinks `path`. The removal may be undone by a power cut until a SyncDir of its
//            directory.
//   List     lists a directory; no effect on disk.
//   SyncDir  fsync of the directory at `path`: every entry created, renamed or removed in it
//            before the call survives a power cut. It says nothing about the files' contents.
//   Rename   atomically replaces `path` (the old name) with the new name (`rename_target` of the
//            hook). After a power cut either name may be found until a SyncDir of the directory.
//            `rename_noreplace` is the same operation, refused when the new name exists.
//   CreateDir creates one directory at `path`; its entry in the parent is durable only after a
//            SyncDir of the parent.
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

// New operations are added at the end, so a hook's switch over the old ones keeps its meaning.
enum class IoOp : std::uint8_t {
  Write,
  Read,
  Sync,
  SetLen,
  Create,
  Open,
  Remove,
  List,
  SyncDir,
  Rename,
  CreateDir,
};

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
  // Called before a rename in place of `check`; by default it asks `check` with op Rename and
  // `path` the old name, so a hook that does not care about the new name needs nothing more.
  virtual std::optional<IoFault> check_rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    (void)to;
    return check(IoOp::Rename, nullptr, from, 0, 0);
  }
  // Called after a Create or Open succeeded, with the file the later calls will name: lets a hook
  // tie an open file to its path. Nothing to do by default.
  virtual void opened(const File& file, const std::filesystem::path& path) {
    (void)file;
    (void)path;
  }
};

void set_io_fault_hook(std::shared_ptr<IoFaultHook> hook);

// The error a test hook typically injects: an `Other` I/O error with the given text.
Error injected_io_error(const char* text);

namespace io {

Result<void> pwrite_all(const File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);
Result<void> pread_exact(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
Result<std::size_t> pread_up_to(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
Result<void> sync_all(const File& file);
// The same `Sync` for what a power cut keeps (contents and length), without the timestamps.
Result<void> sync_data(const File& file);
Result<void> set_len(const File& file, std::uint64_t len);
Result<std::uint64_t> len(const File& file);

// Creates a new file for writing; an existing file is refused (AlreadyExists).
Result<std::shared_ptr<File>> create_new(const std::filesystem::path& path);
Result<std::shared_ptr<File>> open_read(const std::filesystem::path& path);
// Opens a file for positional reads and writes (the "db" file), creating it when it is absent,
// unless `must_create`, when an existing file is refused (AlreadyExists).
Result<std::shared_ptr<File>> open_rw(const std::filesystem::path& path, bool must_create);
// Writes the whole buffer at the file's position.
Result<void> write_all(const File& file, std::span<const std::uint8_t> bytes);
// Reads exactly the buffer's length at the file's position (UnexpectedEof when it ends first).
Result<void> read_exact(const File& file, std::span<std::uint8_t> buf);
// Reads everything from the file's position to its end.
Result<std::vector<std::uint8_t>> read_to_end(const File& file);
Result<void> remove_file(const std::filesystem::path& path);
// The entries of a directory, in listing order.
Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir);
// Syncs a directory, making the entries created, renamed and removed in it durable.
Result<void> sync_dir(const std::filesystem::path& dir);
// Renames `from` to `to`, replacing a file at `to`; durable after a sync_dir of the directory.
Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to`, refused (AlreadyExists) when `to` exists; durable after a sync_dir.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates one directory (its parent must exist); an existing one is refused (AlreadyExists).
Result<void> create_dir(const std::filesystem::path& dir);
// Creates `dir` and any missing parents, syncing the parent of each directory it creates, so the
// whole chain lasts a power cut. An existing directory is success and nothing is synced.
Result<void> ensure_dir(const std::filesystem::path& dir);

}  // namespace io
}  // namespace vesk
