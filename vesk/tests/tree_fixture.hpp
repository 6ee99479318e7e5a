// Test helpers for the tree: a scratch store opened through the interface, and hand-built tree
// shapes on its page cache.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tree.hpp"

namespace vesk::testing {

namespace fs = std::filesystem;

inline IVec iv(std::string_view s) { return IVec::from_slice(s); }
inline ByteSpan sp(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string str(const IVec& v) { return std::string(v.bytes().begin(), v.bytes().end()); }

inline fs::path make_scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vesk-tree-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  return tmpl;
}

inline Config scratch_config(const fs::path& dir, bool flusher) {
  Config c = config_new();
  c.set_path(dir);
  if (!flusher) c.edit().flush_every_ms = std::nullopt;
  return c;
}

// Opens the store at `dir`. Right after the previous holder released it, an IO-pool write may
// still hold "db" for a moment; the lock is retried for a short while.
inline Result<Db> open_when_free(const Config& config) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto db = config_open(config);
    if (db.ok() || std::chrono::steady_clock::now() > deadline) return db;
    if (db.error().to_string().find("could not acquire lock") == std::string::npos) return db;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class TreeStore : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_scratch_dir(); }
  void TearDown() override {
    db_.reset();
    brantover::epoch::collect();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Db& open(bool flusher = false) {
    db_.reset();
    auto db = open_when_free(scratch_config(dir_, flusher));
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    db_.emplace(std::move(*db));
    return *db_;
  }
  TreePageCache& pc() { return *db_->context()->pagecache; }
  const Tree& tree() { return db_->default_tree(); }

  PageId alloc(Node n, const EpochGuard& g) {
    auto r = pc().allocate(TreePageCache::Update{std::move(n)}, g);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    return r->first;
  }
  std::optional<Node> node_at(PageId pid, const EpochGuard& g) {
    auto r = pc().get(pid, g);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    if (!*r) return std::nullopt;
    return (*r)->as_node();
  }
  // A tree record named `name` over a hand-built root, recorded in META so that root growth works.
  std::shared_ptr<TreeState> hand_tree(std::string_view name, PageId root, const EpochGuard& g) {
    auto swapped = pc().meta_swap_root(sp(name), std::nullopt, root, g);
    EXPECT_TRUE(swapped.ok() && swapped->swapped);
    return std::make_shared<TreeState>(*db_->context(), iv(name), root);
  }

  fs::path dir_;
  std::optional<Db> db_;
};

inline Node make_leaf(std::string_view lo, std::string_view hi, std::vector<std::string> keys,
                      std::optional<PageId> next = std::nullopt) {
  Node n;
  n.lo = iv(lo);
  n.hi = iv(hi);
  n.next = next;
  Leaf l;
  for (auto& k : keys) {
    l.keys.push_back(iv(k));
    l.values.push_back(iv("v" + k));
  }
  n.data.v = std::move(l);
  return n;
}

inline Node make_index(std::string_view lo, std::string_view hi, std::vector<std::string> seps,
                       std::vector<PageId> kids, std::optional<PageId> next = std::nullopt) {
  Node n;
  n.lo = iv(lo);
  n.hi = iv(hi);
  n.next = next;
  Index i;
  for (auto& k : seps) i.keys.push_back(iv(k));
  i.pointers = std::move(kids);
  n.data.v = std::move(i);
  return n;
}

}  // namespace vesk::testing
