// The store's configuration: a shared handle to one record of tunables. Build it with
// `config_new`, replace fields while the handle is the only one (editing a shared record stops
// the process), then open the store with it. Every layer of an open store keeps a handle to the
// same record and reads its tunables from it; once opened, only its global error slot changes.
//
// Thread safety: handles may be copied and released from any thread (the count is atomic). The
// record's fields must not be edited once a second handle exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vesk/result.hpp"

namespace vesk {

enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };

// The slot in which the first background failure of an open store is parked; empty or one
// error. Reached through the epoch layer so that a clear never frees an error under a reader.
struct GlobalErrorCell {
  std::atomic<Error*> slot{nullptr};
  GlobalErrorCell() = default;
  GlobalErrorCell(const GlobalErrorCell&) = delete;
  GlobalErrorCell& operator=(const GlobalErrorCell&) = delete;
  ~GlobalErrorCell();
};

struct Inner {
  std::uint64_t cache_capacity = 1024ull * 1024 * 1024;
  std::optional<std::uint64_t> flush_every_ms = 500;  // none: no periodic flusher
  std::uint64_t segment_size = 512 * 1024;
  std::filesystem::path path = "default.vesk";
  bool create_new = false;
  Mode mode = Mode::LowSpace;
  // Scratch store: its "db" writes are not synced and its directory is removed at release.
  bool temporary = false;
  bool use_compression = false;
  std::int32_t compression_factor = 5;
  bool print_profile_on_drop = false;
  std::uint64_t idgen_persist_interval = 1000000;
  std::pair<std::uint64_t, std::uint64_t> version{0, 34};
  std::filesystem::path tmp_path;
  std::shared_ptr<GlobalErrorCell> global_error;
  // Set when an open of this temporary store created its directory and took the lock: only
  // such a directory is the store's own to remove. A directory that was there before may hold
  // someone else's files, or be a live store that another opener holds.
  mutable std::atomic<bool> remove_on_release{false};

  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // The last release: forces the metrics record when `print_profile_on_drop` is set, and
  // removes a temporary store's directory from disk when this record's open created it.
  ~Inner();

  std::string debug() const;
};

class Config {
 public:
  // Read access to the record.
  const Inner* operator->() const { return inner_.get(); }
  const Inner& inner() const { return *inner_; }

  // Write access; stops the process unless this handle is the only one.
  Inner& edit();
  Config& set_path(std::filesystem::path path) {
    edit().path = std::move(path);
    return *this;
  }

  long use_count() const { return inner_.use_count(); }
  std::string debug() const { return "Config(" + inner_->debug() + ")"; }

 private:
  friend Config config_new();
  explicit Config(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// A record with the defaults, a unique temporary directory and an empty global error slot.
Config config_new();

// The checks an open makes before touching the disk; the first that fails is returned as
// `Unsupported` with its text.
Result<void> config_validate(const Inner& config);

}  // namespace vesk
