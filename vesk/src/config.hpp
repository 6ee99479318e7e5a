// The configuration services the store's layers use: the directory in use, blob paths, segment
// arithmetic, the global error slot, the running configuration, and the store directory with its
// "conf" file and "db" lock.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pagecache/parallel_io.hpp"
#include "vesk/config.hpp"

namespace vesk {

// The validated configuration of an open store, paired with its open, locked "db" file. The
// context, the page cache and the log each hold one; the last holder closes "db", which ends the
// lock.
struct RunningConfig {
  Config inner;
  std::shared_ptr<File> file;

  const Inner* operator->() const { return &inner.inner(); }
  std::string debug() const;
};

// The store directory in use: `tmp_path` for a temporary store at the default path, else `path`.
std::filesystem::path get_path(const Inner& config);
// get_path / "blobs" / the blob pointer in signed decimal.
std::filesystem::path blob_path(const Inner& config, Lsn blob_pointer);
// The start of the segment holding `lsn` (a negative position moves up toward zero).
Lsn normalize_to_segment(const Inner& config, Lsn lsn);

// Parks a background failure; the first one parked since the last reset stays, later ones are
// dropped. Never fails.
void set_global_error(const Inner& config, Error error);
// Success while the slot is empty, else a copy (`clone_error`) of the parked failure.
Result<void> global_error_check(const Inner& config);
// Empties the slot; a parked error is released once no thread pinned now can still see it.
void reset_global_error(const Inner& config);

// The settings a store directory pins for its whole life, read back from "conf".
struct PersistedConfig {
  std::uint64_t segment_size = 0;
  bool use_compression = false;
  std::pair<std::uint64_t, std::uint64_t> version{0, 0};
};

// The text of "conf" (without its checksum) for a configuration.
std::string persisted_config_text(const Inner& config);
// Parses the text of "conf" without its last four bytes.
Result<PersistedConfig> read_persisted_config(std::span<const std::uint8_t> text);

// Prepares the store directory ("blobs", "conf"), then opens and locks "db" and returns it.
Result<std::shared_ptr<File>> open_files(const Inner& config);

// The first four steps of opening a store: validate, open the directory's files and pair the
// configuration with the locked "db" file. Starting the store on it comes after.
Result<RunningConfig> config_open_files(const Config& config);

// Candidate snapshot files of the store directory in listing order: every entry whose absolute
// path starts with <dir>/snap., leaving out snapshots still being written.
Result<std::vector<std::filesystem::path>> get_snapshot_files(const Inner& config);
// The keep rule for one listed path.
bool snapshot_file_filter(const std::string& path_text, const std::string& prefix_text);

}  // namespace vesk
