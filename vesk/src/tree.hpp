// The ordered tree over the page cache: a B-link tree whose nodes are page-cache pages.
//
// Every node knows its key range and its right sibling, so a node cut in two stays complete for
// readers before its parent learns of the new half: a walk that meets a key at or above a node's
// upper bound moves right. No lock is taken anywhere: every change is one compare-and-swap of
// one page, and a walk that loses a race starts again from the root. Structural work (splits,
// new roots, missing parent separators, merges of under-full nodes, merges other threads left
// half done) is done by whichever walk meets the need first.
//
// Thread safety: every function may run on any number of threads at once; callers hold a pinned
// `EpochGuard` for the whole call (views stay readable while it lives) and, for get and insert,
// the read side of the global access lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "context.hpp"
#include "node.hpp"
#include "subscriber.hpp"
#include "vesk/db.hpp"

namespace vesk {

// The root id of a dropped tree.
inline constexpr PageId kDroppedTreeRoot = ~PageId{0};

// Splits at more keys than these; merges below the second pair.
inline constexpr std::size_t kLeafSplitKeys = 16;
inline constexpr std::size_t kIndexSplitKeys = 256;
inline constexpr std::size_t kLeafMergeKeys = 4;
inline constexpr std::size_t kIndexMergeKeys = 64;
// A walk that takes this many page views without reaching its leaf is stuck in a cycle.
inline constexpr std::uint64_t kMaxWalkSteps = 1000000;

struct TreeState {
  TreeState(Context ctx, IVec tree_name, PageId root_pid)
      : context(std::move(ctx)), name(std::move(tree_name)), root(root_pid) {}
  TreeState(const TreeState&) = delete;
  TreeState& operator=(const TreeState&) = delete;
  // Flushes the log until a flush finds nothing pending (a failure is logged, not returned).
  ~TreeState();

  // Released in reverse order: the name, then the context, then the subscribers, who are cut off
  // once the store may already have shut down.
  SubscriberRegistry subscribers;
  Context context;
  IVec name;
  std::atomic<PageId> root;  // read anew by every walk; changed only by a root hoist
};

// A page's current view with its id. The node inside never changes.
struct NodeView {
  PageView view;
  PageId pid = 0;
  const Node& node() const { return view.as_node(); }
};

// The view of a page; none when it does not exist. A merge the page names as pending is carried
// out first, so the view never has `merging_child` set.
Result<std::optional<NodeView>> page_view_by_id(TreeState& tree, PageId pid, const EpochGuard& guard);
// The leaf whose range holds `key`; `CollectionNotFound` for a dropped tree.
Result<NodeView> view_for_key(TreeState& tree, ByteSpan key, const EpochGuard& guard);

// Cuts an over-full node in two: the right half on a new page, the left half in place, then the
// parent (or a new root). Success also when a lost race ended it early.
Result<void> split_node(TreeState& tree, const NodeView& view, const std::optional<NodeView>& parent,
                        PageId root_at_start, const EpochGuard& guard);
// Installs a new root over the split root `from` and its right half `to`; false when another
// root was installed first.
Result<bool> root_hoist(TreeState& tree, PageId from, PageId to, IVec at, const EpochGuard& guard);
// Carries out (or finishes) the merge of `child` into its left sibling under `parent`.
Result<void> merge_node(TreeState& tree, const NodeView& parent, PageId child, const EpochGuard& guard);

// One attempt of a get or an insert; an insert that lost its write race asks to be repeated.
struct InsertAttempt {
  bool retry = false;
  std::optional<IVec> previous;
};
Result<std::optional<IVec>> tree_get_attempt(TreeState& tree, ByteSpan key, const EpochGuard& guard);
// `value` none removes the key: an absent key writes nothing, a present one gets a `Del`.
Result<InsertAttempt> tree_insert_attempt(TreeState& tree, ByteSpan key, std::optional<IVec> value,
                                          const EpochGuard& guard);
// Removes the key and returns its previous value. The store's interface offers no removal (the
// application never removes a key); the tests use this one to drive merges of under-full nodes.
Result<std::optional<IVec>> tree_remove(const Tree& tree, ByteSpan key);

// Starts a store on its opened files: page cache, flusher, default tree, registry of trees.
Result<Db> db_start(RunningConfig config);

}  // namespace vesk
