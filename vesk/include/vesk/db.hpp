// The store's interface: open a database directory, then get and insert keys in its default
// tree.
//
// `open_db` prepares the directory (the "conf" file, the "blobs" directory, the "db" log, locked
// exclusively for as long as the store is open), brings the store back to its last durable
// state, starts the periodic flusher (every 500 ms by default) and opens the default tree. A
// second opener of a directory that is open, in this process or another, fails with
// "IO error: could not acquire lock on <dir>/db: <reason>".
//
// There is no close: handles are shared references, and releasing the last one (of every `Db`
// copy and every `Tree` handle taken from one) flushes what is pending, stops the flusher, syncs
// and closes "db" and so ends the lock, all before that release returns: the directory can be
// opened again at once. A write reaches the disk with the next periodic flush or with that
// release.
//
// Thread safety: `Db` and `Tree` handles may be copied, used and released from any thread at
// once; get and insert take no lock per tree or key (writers race by compare-and-swap and the
// loser retries by itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/config.hpp"
#include "vesk/ivec.hpp"
#include "vesk/result.hpp"

namespace vesk {

struct TreeState;
struct Context;
template <class Tree>
struct TreeRegistry;

// One tree of an open store. Copying shares it.
class Tree {
 public:
  explicit Tree(std::shared_ptr<TreeState> state) : state_(std::move(state)) {}
  // The store's own code reaches the tree's record through this.
  const std::shared_ptr<TreeState>& state() const { return state_; }

 private:
  std::shared_ptr<TreeState> state_;
};

// An open store. Copying gives another handle on the same store and cannot fail.
class Db {
 public:
  Db(std::shared_ptr<Context> context, Tree default_tree,
     std::shared_ptr<TreeRegistry<Tree>> tenants)
      : tenants_(std::move(tenants)), default_tree_(std::move(default_tree)),
        context_(std::move(context)) {}

  // The tree named "__vesk__default", on which the application keeps its keys.
  const Tree& default_tree() const { return default_tree_; }

  // For the store's own code and its tests.
  const std::shared_ptr<Context>& context() const { return context_; }
  const std::shared_ptr<TreeRegistry<Tree>>& tenants() const { return tenants_; }

 private:
  // Released in reverse order: the context's shares first, then the default tree, then the
  // registry.
  std::shared_ptr<TreeRegistry<Tree>> tenants_;
  Tree default_tree_;
  std::shared_ptr<Context> context_;
};

inline constexpr std::string_view kDefaultTreeName = "__vesk__default";

// Opens (creating when missing) the store at `path` with the default settings.
Result<Db> open_db(const std::filesystem::path& path);
// Opens the store a configuration describes; the handle is not kept beyond the call.
Result<Db> config_open(const Config& config);

// Writes out and syncs everything taken so far, until a pass finds nothing pending; returns the
// number of bytes the passes wrote. For a process that is about to end without releasing its
// handles, so that the last writes do not wait for the periodic flush.
Result<std::size_t> db_flush(const Db& db);

// The key's current value; none when it is absent. Changes nothing.
Result<std::optional<IVec>> tree_get(const Tree& tree, std::span<const std::uint8_t> key);
// Sets the key to the value and returns its previous value (none when it was absent). An equal
// value writes nothing.
Result<std::optional<IVec>> tree_insert(const Tree& tree, std::span<const std::uint8_t> key,
                                        std::vector<std::uint8_t> value);
// As `tree_insert`, copying the value from a slice.
Result<std::optional<IVec>> tree_insert_bytes(const Tree& tree, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> value);

// The same with text keys (the bytes of the text, no terminator).
inline std::span<const std::uint8_t> key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}
inline Result<std::optional<IVec>> tree_get(const Tree& tree, std::string_view key) {
  return tree_get(tree, key_bytes(key));
}
inline Result<std::optional<IVec>> tree_insert(const Tree& tree, std::string_view key,
                                               std::vector<std::uint8_t> value) {
  return tree_insert(tree, key_bytes(key), std::move(value));
}
inline Result<std::optional<IVec>> tree_insert_bytes(const Tree& tree, std::string_view key,
                                                     std::span<const std::uint8_t> value) {
  return tree_insert_bytes(tree, key_bytes(key), value);
}

}  // namespace vesk
