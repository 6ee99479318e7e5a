/*
 * Finds, reads and changes keys in a tree of pages, and reshapes that tree while other threads use
 * it. Lookups and writes walk from the root to a leaf under an epoch guard, and the walk repairs
 * what it meets: it finishes merges, splits large nodes, adds separators a parent lacks and starts
 * merges of small nodes. Changes are installed against the view that was read, so a caller that
 * loses a race must retry, clean up or give up. Splits and merges take several such steps, ordered
 * so that another walk can carry on from a half-done state.
 */
#include "tree.hpp"

#include <algorithm>

#include "lazy.hpp"

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& tree_log() {
  static const auto lg = log_target("vesk::tree");
  return lg;
}

bool tracing() { return tree_log()->should_log(spdlog::level::trace); }

// The level is tested before the arguments are evaluated, so the debug strings are built only
// while tracing is on. Arguments must therefore have no side effects the code relies on.
#define VESK_TREE_TRACE(...)                       \
  do {                                             \
    if (tracing()) tree_log()->trace(__VA_ARGS__); \
  } while (0)

TreePageCache& cache_of(TreeState& tree) { return *tree.context.pagecache; }

// A lost write whose current view names no page: the page was freed.
bool names_no_page(const PageView& v) { return v.read == nullptr || v.read->is_free(); }

// Leaves and index nodes have separate limits, and the comparison is strict: a node holding
// exactly the limit stays whole.
bool needs_split(const Node& n) {
  return n.data.len() > (n.data.is_leaf() ? kLeafSplitKeys : kIndexSplitKeys);
}
bool merge_candidate(const Node& n) {
  return n.data.len() < (n.data.is_leaf() ? kLeafMergeKeys : kIndexMergeKeys);
}

std::string free_outcome_debug(const TreePageCache::FreeOutcome& o) {
  return o.current ? "Err(Some(" + o.current->debug() + "))" : std::string("Err(None)");
}

}  // namespace

// Flushes repeatedly until a flush reports 0, as one call may leave data for the next. An error is
// logged and ends the loop, because a destructor has no caller to return it to.
TreeState::~TreeState() {
  if (!context.pagecache) return;
  const auto& iobufs = context.pagecache->log().iobufs();
  for (;;) {
    auto flushed = iobufs_flush(iobufs);
    if (!flushed) {
      tree_log()->error("failed to flush data to disk: {}", flushed.error().debug());
      return;
    }
    if (*flushed == 0) return;
  }
}

// ---- descent ----------------------------------------------------------------------------------

Result<std::optional<NodeView>> page_view_by_id(TreeState& tree, PageId pid, const EpochGuard& guard) {
  // Hands out a view only once the page has no child merge pending. After helping with one, the
  // page is read again, since the old view still shows the merge. merge_node reads its pages
  // through here too, so helping can nest.
  for (;;) {
    auto got = cache_of(tree).get(pid, guard);
    if (!got) return std::move(got).error();
    // A missing page is not an error: callers take it as a stale link or as a merge that is
    // already done.
    if (!*got) return std::optional<NodeView>();
    NodeView view{**got, pid};
    const Node& node = view.node();
    if (!node.merging_child) return std::optional<NodeView>(view);
    if (auto merged = merge_node(tree, view, *node.merging_child, guard); !merged)
      return std::move(merged).error();
  }
}

// Returns the leaf whose range from lo (included) to hi (excluded) holds the key; an empty hi
// means no upper bound. The checks on a node run in a fixed order: pending merges, a key below the
// range, a needed split, a key beyond the range. Only a node that passes them is used for routing
// or returned, and most repairs send the walk back to the root because the views it holds are then
// outdated.
Result<NodeView> view_for_key(TreeState& tree, ByteSpan key, const EpochGuard& guard) {
  (void)global_metrics();
  TreePageCache& pc = cache_of(tree);
  // Not cleared by a restart, so endless restarts run into the limit just as a cycle of links
  // does.
  std::uint64_t steps = 0;
  PageId cursor = 0;
  PageId root_at_start = 0;
  std::optional<NodeView> parent;
  std::optional<NodeView> unsplit_parent;
  bool leftmost = false;
  auto reset = [&] {
    // Remembers the root this walk began at, so that a later hoist names the root it actually saw,
    // even if another thread has grown the tree since.
    cursor = root_at_start = tree.root.load(std::memory_order_acquire);
    parent.reset();
    unsplit_parent.reset();
    leftmost = false;
  };
  auto restart = [&](int line) {
    VESK_TREE_TRACE("retrying at line {} when cursor was {}", line, cursor);
    reset();
  };
  reset();

  for (;;) {
    // A walk this long is stuck (a cycle of links, or restarts that never end): the caller gets
    // an error and the store stays usable for other keys.
    if (steps >= kMaxWalkSteps)
      return Error::reportable_bug("cannot find pid " + std::to_string(cursor) +
                                   " in view_for_key, looking for key " +
                                   IVec::from_slice(key).debug() + " in tree");
    // Checked before the page is read. As a restart loads the root again, a tree dropped in the
    // middle of a walk is noticed here too.
    if (cursor == kDroppedTreeRoot) return Error::collection_not_found(tree.name);

    auto got = page_view_by_id(tree, cursor, guard);
    if (!got) return std::move(got).error();
    ++steps;
    // The link that led here is stale, for example because a merge freed the page after its parent
    // was read.
    if (!*got) {
      restart(1651);
      continue;
    }
    const NodeView view = **got;
    const Node& node = view.node();

    if (node.merging_child) {
      if (auto m = merge_node(tree, view, *node.merging_child, guard); !m) return std::move(m).error();
      restart(1657);
      continue;
    }
    // A capped child is about to be absorbed by its left sibling, so nothing may be built on it.
    // The new walk comes down through the parent, where a pending merge is finished first.
    if (node.merging) {
      restart(1661);
      continue;
    }
    // The key lies to the left, and sibling links lead only to the right, so the walk cannot
    // correct itself from here.
    if (compare_bytes(key, node.lo.bytes()) < 0) {
      restart(1670);
      continue;
    }
    // The restart follows whether or not the split won its race, since this view is out of date
    // either way.
    if (needs_split(node)) {
      if (auto s = split_node(tree, view, parent, root_at_start, guard); !s) return std::move(s).error();
      restart(1675);
      continue;
    }

    // The upper bound is exclusive: with a hi of "m", the key "m" belongs to the right sibling and
    // "lz" stays here.
    if (!node.hi.empty() && compare_bytes(key, node.hi.bytes()) >= 0) {
      if (!node.next) fatal("if our hi bound is not Inf (inity), we should have a right sibling");
      if (parent) {
        // The parent routed too far left, so it lacks the separator for a right sibling. It is
        // kept so that the node finally reached can be added to it.
        if (!unsplit_parent) unsplit_parent = parent;
        cursor = *node.next;
        continue;
      }
      // Without a parent, a non-empty lo marks a right sibling of the starting root. Only the
      // leftmost node of that level can be the root to hoist, so just move on.
      if (!node.lo.empty()) {
        cursor = *node.next;
        continue;
      }
      // A root that was split before a new root was installed above it.
      if (unsplit_parent) fatal("assertion failed: unsplit_parent.is_none()");
      if (view.pid != root_at_start)
        fatal("assertion failed: `(left == right)`\n  left: `" + std::to_string(view.pid) +
              "`,\n right: `" + std::to_string(root_at_start) + "`");
      auto hoisted = root_hoist(tree, root_at_start, *node.next, node.hi, guard);
      if (!hoisted) return std::move(hoisted).error();
      if (*hoisted) {
        restart(1697);
        continue;
      }
      // Another thread changed the root first. The sibling link still leads towards the key, so
      // the walk needs no restart.
      cursor = *node.next;
      continue;
    }

    if (unsplit_parent) {
      // We reached this node by moving right: its parent does not route to it yet.
      Node copy = node_copy(unsplit_parent->node());
      // Suppose the parent sends "p" to page 4, whose hi is "m" and whose next is page 9. Having
      // moved to page 9, the walk adds the separator "m" with pointer 9 to the copy. If the
      // separator cannot be added, the walk starts over.
      if (!parent_split(copy, node.lo.bytes(), cursor)) {
        restart(1713);
        continue;
      }
      auto replaced = pc.replace(unsplit_parent->pid, unsplit_parent->view, std::move(copy), guard);
      if (!replaced) return std::move(replaced).error();
      // Lost or not, the walk goes on; a later walk repairs a lost separator.
    }

    // The leftmost child is left out because merge_node needs a sibling to its left under the same
    // parent and treats position 0 as fatal.
    if (parent && !node.merging_child && !node.merging && !leftmost && merge_candidate(node)) {
      const Node& pnode = parent->node();
      if (pnode.merging_child) fatal("assertion failed: parent.merging_child.is_none()");
      if (!pnode.merging) {
        // Linked against the parent as it was read on the way down. If the parent has changed
        // since, for instance through the separator repair above, nothing is installed and the
        // walk goes on with the small node as it is.
        auto linked = pc.link(parent->pid, parent->view, Link::parent_merge_intention(cursor), guard);
        if (!linked) return std::move(linked).error();
        if (linked->installed) {
          // Passes the view returned by the link, which already carries the intention, because the
          // confirmation is first tried against that view.
          if (auto m = merge_node(tree, NodeView{linked->view, parent->pid}, cursor, guard); !m)
            return std::move(m).error();
          restart(1751);
          continue;
        }
      }
    }

    if (node.data.is_leaf()) return view;
    const auto [pos, child] = index_next_node(node, key);
    leftmost = pos == 0;
    parent = view;
    // The remembered parent belongs to the level just left; applied further down it would receive
    // separators of the wrong level.
    unsplit_parent.reset();
    cursor = child;
  }
}

// ---- split and root growth --------------------------------------------------------------------

Result<void> split_node(TreeState& tree, const NodeView& view, const std::optional<NodeView>& parent,
                        PageId root_at_start, const EpochGuard& guard) {
  (void)global_metrics();
  VESK_TREE_TRACE("splitting node {}", view.pid);
  TreePageCache& pc = cache_of(tree);
  // The split takes three steps: store the right half on a new page, replace the left half with
  // one that points to it, then route to the new page from the parent or a new root. The node in
  // the view is const, so the work is done on a copy.
  auto [left, right] = node_split(node_copy(view.node()));
  // Taken now because `right` is moved into the allocation below.
  IVec split_point = right.lo;

  auto allocated = pc.allocate(TreePageCache::Update{std::move(right)}, guard);
  if (!allocated) return std::move(allocated).error();
  const PageId right_pid = allocated->first;
  if (right_pid == 0) fatal("assertion failed: a tree node never lives on page 0");
  // Set before the left half is installed, so that no reader sees its smaller range without the
  // link to the remaining keys.
  left.next = right_pid;

  auto replaced = pc.replace(view.pid, view.view, std::move(left), guard);
  if (!replaced) return std::move(replaced).error();
  // Another change to the node won. Nothing refers to the new page yet, so failing to free it
  // would break an invariant and is fatal.
  if (!replaced->installed) {
    auto freed = pc.free(right_pid, allocated->second, guard);
    if (!freed) return std::move(freed).error();
    if (!freed->freed) fatal("could not free allocated page: " + free_outcome_debug(*freed));
    return {};
  }

  // The walk came here from the root without descending. The hoist takes effect only while
  // `root_at_start` is still the root, and losing it is not an error, as the right half stays
  // linked.
  if (!parent) {
    auto hoisted = root_hoist(tree, root_at_start, right_pid, std::move(split_point), guard);
    if (!hoisted) return std::move(hoisted).error();
    return {};
  }

  Node parent_copy = node_copy(parent->node());
  if (!parent_split(parent_copy, split_point.bytes(), right_pid)) return {};
  auto routed = pc.replace(parent->pid, parent->view, std::move(parent_copy), guard);
  if (!routed) return std::move(routed).error();
  // A lost parent update leaves the right half reachable through `next`; a later walk routes it.
  return {};
}

// Grows the tree by one level with a new root above `from` and `to`, separated at `at`. Returns
// true to the one caller whose swap won, and false when META no longer named `from`; the unused
// new page is then freed. For example, hoisting 3 and its sibling 7 at "m" sends keys below "m" to
// 3 and the others to 7.
Result<bool> root_hoist(TreeState& tree, PageId from, PageId to, IVec at, const EpochGuard& guard) {
  (void)global_metrics();
  TreePageCache& pc = cache_of(tree);
  auto allocated = pc.allocate(TreePageCache::Update{node_new_hoisted_root(from, std::move(at), to)}, guard);
  if (!allocated) return std::move(allocated).error();
  const PageId new_root = allocated->first;
  tree_log()->debug("allocated pid {} in root_hoist", new_root);

  // META decides the race and the in-memory root follows. A walk that starts between the two still
  // begins at the old root and reaches the other half through its right link.
  auto swapped = pc.meta_swap_root(tree.name.bytes(), from, new_root, guard);
  if (!swapped) return std::move(swapped).error();
  if (swapped->swapped) {
    tree_log()->debug("root hoist from {} to {} successful", from, new_root);
    // Only the one caller whose META swap from `from` won gets here, so the id still holds it.
    PageId expected = from;
    while (!tree.root.compare_exchange_weak(expected, new_root, std::memory_order_acq_rel)) expected = from;
    return true;
  }
  tree_log()->debug("root hoist from {} to {} failed: {}", from, new_root,
                    swapped->actual ? "Err(Some(" + std::to_string(*swapped->actual) + "))"
                                    : std::string("Err(None)"));
  auto freed = pc.free(new_root, allocated->second, guard);
  if (!freed) return std::move(freed).error();
  if (!freed->freed) fatal("could not free allocated page: " + free_outcome_debug(*freed));
  return false;
}

// ---- merge ------------------------------------------------------------------------------------

Result<void> merge_node(TreeState& tree, const NodeView& parent, PageId child, const EpochGuard& guard) {
  // Each thread that meets the pending merge in the parent runs these steps, so several may work
  // on one merge. A step therefore accepts that another thread has already done it, and a vanished
  // page ends the call as a success.
  TreePageCache& pc = cache_of(tree);
  VESK_TREE_TRACE("merging child pid {} of parent pid {}", child, parent.pid);

  // 1. Cap the child: from now on it takes no fragment.
  NodeView cv;
  for (;;) {
    auto got = page_view_by_id(tree, child, guard);
    if (!got) return std::move(got).error();
    if (!*got) return {};  // freed only after the confirmation: the merge is done
    // Another helper has set the cap. It need not be set twice, and this view serves for the
    // absorption.
    if ((*got)->node().merging) {
      VESK_TREE_TRACE("child pid {} already merging", child);
      cv = **got;
      break;
    }
    auto capped = pc.link(child, (*got)->view, Link::child_merge_cap(), guard);
    if (!capped) return std::move(capped).error();
    if (capped->installed) {
      VESK_TREE_TRACE("child pid {} merge capped", child);
      cv = NodeView{capped->view, child};
      break;
    }
    // If the page still exists, the cap merely lost to another change, and the loop reads the
    // child afresh.
    if (names_no_page(capped->view)) {
      VESK_TREE_TRACE("child pid {} already freed", child);
      return {};
    }
    VESK_TREE_TRACE("child pid {} merge cap failed, retrying", child);
  }
  const Node& child_node = cv.node();

  // 2. Find the child in the parent; the left sibling starts one to its left.
  const Node& pnode = parent.node();
  if (!pnode.data.is_index()) fatal("merge_node called with a leaf parent");
  const std::vector<PageId>& kids = pnode.index().pointers;
  auto at = std::find(kids.begin(), kids.end(), child);
  if (at == kids.end()) fatal("called `Option::unwrap()` on a `None` value");
  const std::size_t i = static_cast<std::size_t>(at - kids.begin());
  if (i == 0) fatal("merging child must not be the leftmost child of its parent");
  // With pointers 2, 5, 8 and child 8, `i` is 2 and `ci` is 1, so the search starts at page 5.
  std::size_t ci = i - 1;
  PageId cursor = kids[ci];

  // 3. Walk to the left sibling and absorb the child into it.
  for (bool absorbing = true; absorbing;) {
    VESK_TREE_TRACE("cursor_pid is {} while looking for left sibling", cursor);
    auto got = page_view_by_id(tree, cursor, guard);
    if (!got) return std::move(got).error();
    // The candidate has itself been merged away. Go one further left in the parent's list and
    // follow the sibling links right from there; pages 5 and 2 would be tried in turn for child 8.
    if (!*got) {
      VESK_TREE_TRACE(
          "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
          cursor);
      if (ci == 0) {
        VESK_TREE_TRACE(
            "failed to find any left sibling for merging pid {}, which means this merge must have "
            "already completed.",
            child);
        return {};
      }
      --ci;
      cursor = kids[ci];
      continue;
    }
    const NodeView lv = **got;
    const Node& lnode = lv.node();
    // The candidate may have split since the parent was read, so the true left sibling can lie
    // further right. Only the node whose `next` is the child may absorb it.
    if (lnode.next != std::optional<PageId>(child)) {
      // Reaching the child's lo without linking to the child means it has been absorbed already.
      // If child 8 begins at "m" and page 5 now ends at "t" with next 9, page 5 covers the child's
      // start, so only the confirmation remains.
      if (compare_bytes(lnode.hi.bytes(), child_node.lo.bytes()) >= 0) {
        VESK_TREE_TRACE(
            "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
            cursor, lnode.hi.debug(), child, child_node.lo.debug());
        break;
      }
      if (!lnode.next) {
        VESK_TREE_TRACE(
            "hit the right side of the tree without finding a left sibling for merging child pid {}",
            child);
        break;
      }
      VESK_TREE_TRACE("traversing from cursor pid {} to right sibling pid {}", cursor, *lnode.next);
      cursor = *lnode.next;
      continue;
    }
    VESK_TREE_TRACE("found left sibling pid {} points to merging node pid {}", cursor, child);
    // The cap from step 1 keeps the child from taking changes while this copy is built and
    // installed; without it, a write to the child in that time would be lost.
    Node merged = absorb_right_sibling(lnode, child_node);
    auto replaced = pc.replace(cursor, lv.view, std::move(merged), guard);
    if (!replaced) return std::move(replaced).error();
    if (replaced->installed) {
      VESK_TREE_TRACE("merged node pid {} into left sibling pid {}", child, cursor);
      absorbing = false;
    } else if (names_no_page(replaced->view)) {
      VESK_TREE_TRACE("failed to merge pid {} into pid {} since pid {} doesn't exist anymore", child,
                      cursor, cursor);
      return {};
    } else {
      // `cursor` stays as it is, so the next pass reads the same page again and judges it anew: it
      // may have split or absorbed the child meanwhile.
      VESK_TREE_TRACE("failed to merge pid {} into pid {} due to cas failure", child, cursor);
    }
  }

  // 4. Confirm in the parent, which drops the child's separator.
  VESK_TREE_TRACE("trying to install parent merge confirmation of merged child pid {} for parent pid {}",
                  child, parent.pid);
  // The first try uses the caller's view; later tries use the view that a failed link returned.
  PageView pv = parent.view;
  for (;;) {
    auto confirmed = pc.link(parent.pid, pv, Link::parent_merge_confirm(), guard);
    if (!confirmed) return std::move(confirmed).error();
    if (confirmed->installed) {
      VESK_TREE_TRACE("ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}",
                      parent.pid, child);
      break;
    }
    if (names_no_page(confirmed->view)) {
      VESK_TREE_TRACE("ParentMergeConfirm failed on (now freed) parent pid {}", parent.pid);
      return {};
    }
    // Reading the parent through the cache would finish this very merge first, so look at the
    // current record directly.
    const PageView current = confirmed->view;
    // as_node() below is reached only for a record that has an `update`. Otherwise the page is
    // read through page_view_by_id, which returns only after a pending merge is finished, so
    // nothing is left to confirm.
    if (!current.read->update) {
      auto again = page_view_by_id(tree, parent.pid, guard);
      if (!again) return std::move(again).error();
      if (!*again) {
        VESK_TREE_TRACE("failed to confirm merge on parent pid {}, which was freed", parent.pid);
        return {};
      }
      VESK_TREE_TRACE("failed to confirm merge on parent pid {}, trying again", parent.pid);
      const auto& mc = (*again)->node().merging_child;
      VESK_TREE_TRACE(
          "someone else must have already completed the merge, and now the merging child for "
          "parent pid {} is {}",
          parent.pid, mc ? "Some(" + std::to_string(*mc) + ")" : std::string("None"));
      return {};
    }
    VESK_TREE_TRACE("failed to confirm merge on parent pid {}, trying again", parent.pid);
    const auto& mc = current.as_node().merging_child;
    // The same merge is still pending and the parent changed for another reason, so try again on
    // the current view. A different value or none means that this merge was confirmed elsewhere.
    if (mc == std::optional<PageId>(child)) {
      pv = current;
      continue;
    }
    VESK_TREE_TRACE(
        "someone else must have already completed the merge, and now the merging child for parent "
        "pid {} is {}",
        parent.pid, mc ? "Some(" + std::to_string(*mc) + ")" : std::string("None"));
    return {};
  }

  // 5. Free the child; its id is reused only after every thread that saw it has unpinned.
  auto freed = pc.free(child, cv.view, guard);
  // Only the thread whose confirmation was installed gets this far. The order matters: step 1
  // takes a missing child as proof of a finished merge, so the page must not go before the parent
  // has dropped it.
  if (!freed) return std::move(freed).error();
  if (freed->freed) {
    VESK_TREE_TRACE("freed merged pid {}", child);
  } else if (!freed->current || names_no_page(*freed->current)) {
    VESK_TREE_TRACE("someone else freed merged pid {}", child);
  } else {
    VESK_TREE_TRACE("someone was able to reuse freed merged pid {}", child);
    fatal(
        "somehow the merging child was reused before all threads that witnessed its previous merge "
        "have left their epoch");
  }
  VESK_TREE_TRACE("finished with merge of pid {}", child);
  return {};
}

// ---- get and insert ---------------------------------------------------------------------------

Result<std::optional<IVec>> tree_get_attempt(TreeState& tree, ByteSpan key, const EpochGuard& guard) {
  if (tracing()) tree_log()->trace("getting key {}", IVec::from_slice(key).debug());
  auto leaf = view_for_key(tree, key, guard);
  if (!leaf) return std::move(leaf).error();
  // A missing key gives a plain none; errors come only from the walk.
  if (auto found = leaf_pair_for_key(leaf->node(), key)) return std::optional<IVec>(*found->second);
  return std::optional<IVec>();
}

// Makes one try at setting the key or, when `value` is none, at removing it. If `retry` comes back
// true, the leaf changed between the walk and the link and nothing was written, so the caller must
// walk again. Otherwise `previous` holds the value from before the call, or none.
Result<InsertAttempt> tree_insert_attempt(TreeState& tree, ByteSpan key, std::optional<IVec> value,
                                          const EpochGuard& guard) {
  auto leaf = view_for_key(tree, key, guard);
  if (!leaf) return std::move(leaf).error();
  // Reserved before the write is linked. From here on, each way out must either complete the
  // reservation or drop it through `release`.
  std::optional<PendingBroadcast> reserved = reserve_subscribers(tree.subscribers, key);
  auto release = [&] {
    if (reserved) drop_pending_broadcast(std::move(*reserved));
    reserved.reset();
  };
  auto [stored_key, current] = node_value_for_key(leaf->node(), key);
  // A write that would change nothing is skipped. If the key holds "a", setting "a" again returns
  // "a" without a link or an event, while setting "b" goes on; removing an absent key returns
  // none.
  if (value ? (current && *current == *value) : !current) {
    release();
    return InsertAttempt{false, std::move(current)};
  }
  const bool removal = !value;
  // Copied before the next line moves `value` into the link. Without subscribers, or for a
  // removal, no copy is needed.
  IVec event_value = reserved && value ? *value : IVec();
  Link link = removal ? Link::del(std::move(stored_key)) : Link::set(std::move(stored_key), std::move(*value));
  auto linked = cache_of(tree).link(leaf->pid, leaf->view, std::move(link), guard);
  if (!linked) {
    release();
    return std::move(linked).error();
  }
  if (!linked->installed) {
    release();
    return InsertAttempt{true, std::nullopt};
  }
  // Sent only after the link is installed, so subscribers do not hear of a write that lost its
  // race.
  if (reserved) {
    complete_broadcast(std::move(*reserved), removal ? SubscriberEvent::remove(IVec::from_slice(key))
                                                     : SubscriberEvent::insert(IVec::from_slice(key), event_value));
    reserved.reset();
  }
  return InsertAttempt{false, std::move(current)};
}

namespace {

Result<std::optional<IVec>> insert_value(const Tree& tree, ByteSpan key, std::optional<IVec> value) {
  (void)global_metrics();
  TreeState& state = *tree.state();
  // Pinned once for all attempts and declared outside the block, so it outlasts the access lock
  // and covers the views each attempt reads.
  EpochGuard guard = pin();
  Result<std::optional<IVec>> out = std::optional<IVec>();
  {
    auto access = access_lock_read();
    for (;;) {
      if (tracing())
        tree_log()->trace("{} key {}", value ? "setting" : "removing", IVec::from_slice(key).debug());
      // `value` is copied into each attempt, which consumes its own; a retry needs the original
      // intact.
      auto attempt = tree_insert_attempt(state, key, value, guard);
      if (!attempt) {
        out = std::move(attempt).error();
        break;
      }
      if (!attempt->retry) {
        out = std::move(attempt->previous);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<std::optional<IVec>> tree_get(const Tree& tree, std::span<const std::uint8_t> key) {
  (void)global_metrics();
  EpochGuard guard = pin();
  Result<std::optional<IVec>> out = std::optional<IVec>();
  {
    auto access = access_lock_read();
    // One attempt is enough: unlike a write, a read installs nothing at the leaf that could lose a
    // race.
    out = tree_get_attempt(*tree.state(), key, guard);
  }
  return out;
}

Result<std::optional<IVec>> tree_insert(const Tree& tree, std::span<const std::uint8_t> key,
                                        std::vector<std::uint8_t> value) {
  return insert_value(tree, key, IVec::from_vec(std::move(value)));
}

Result<std::optional<IVec>> tree_insert_bytes(const Tree& tree, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> value) {
  // An empty span is stored as an empty value; only none, as passed by tree_remove, means removal.
  return insert_value(tree, key, IVec::from_slice(value));
}

Result<std::optional<IVec>> tree_remove(const Tree& tree, ByteSpan key) {
  return insert_value(tree, key, std::nullopt);
}

#undef VESK_TREE_TRACE

}  // namespace vesk
