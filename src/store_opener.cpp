#include "store_opener.hpp"

// A build without the store engine (only some folders configured) runs its node without a
// store: a store-less id, nothing kept across restarts.
#if defined(BRANTOVER_HAVE_VESK)

#include <memory>
#include <string>

#include "vesk/db.hpp"

namespace brantover::app {

namespace {

// The node's store: the default tree of one open vesk database. The handle is shared; the
// database stays open (and its directory locked) while any copy lives.
class VeskStore final : public tovanka::Store {
 public:
  explicit VeskStore(vesk::Db db) : db_(std::move(db)) {}

  tovanka::Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view key) override {
    auto value = vesk::tree_get(db_.default_tree(), key);
    if (!value) return tovanka::Error{vesk::display_error(value.error())};
    if (!*value) return std::optional<std::vector<std::uint8_t>>{};
    auto bytes = vesk::ivec_as_bytes(**value);
    return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }

  tovanka::Result<void> insert(std::string_view key, std::span<const std::uint8_t> value) override {
    auto previous = vesk::tree_insert_bytes(db_.default_tree(), key, value);
    if (!previous) return tovanka::Error{vesk::display_error(previous.error())};
    return {};
  }

  // The store writes out on its own every 500 ms; the process ends with _exit and never
  // releases its handles, so the way out flushes what the last half second took.
  tovanka::Result<void> flush() override {
    auto flushed = vesk::db_flush(db_);
    if (!flushed) return tovanka::Error{vesk::display_error(flushed.error())};
    return {};
  }

 private:
  vesk::Db db_;
};

}  // namespace

tovanka::StoreOpener store_opener() {
  return [](const std::string& directory) -> tovanka::Result<tovanka::StoreHandle> {
    auto db = vesk::open_db(directory);
    if (!db) return tovanka::Error{vesk::display_error(db.error())};
    return tovanka::StoreHandle(std::make_shared<VeskStore>(std::move(*db)));
  };
}

}  // namespace brantover::app

#else

namespace brantover::app {

tovanka::StoreOpener store_opener() { return {}; }

}  // namespace brantover::app

#endif
