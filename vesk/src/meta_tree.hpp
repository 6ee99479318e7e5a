// Opening a tree by name, and the registry of open trees.
//
// Every tree is reached through the META page, which maps its name to the page of its root
// node. `new_tree_root` finds that root, or creates the tree: an empty leaf, a root index node
// over it, and the name's entry swapped in by compare-and-swap. Of several callers creating the
// same name at once exactly one installs its root; every other one frees the two pages it
// allocated (their ids return to the free list) and then opens the winner's tree.
//
// `Items` is the page cache's item contract (cache.hpp) plus
//   static Node Items::empty_leaf()            a leaf with no keys and empty bounds
//   static Node Items::new_root(PageId child)  an index node with one separator, the empty key
//
// Thread safety: `new_tree_root` may run on any number of threads at once under their pinned
// guards; no lock is held across its steps. The registry's map is reached only under its lock.
#pragma once

#include <shared_mutex>
#include <unordered_map>

#include "pagecache/cache.hpp"

namespace vesk {

const std::shared_ptr<spdlog::logger>& meta_log();

// The root page of the tree `name`, created when the name is absent. Errors of the lookup, the
// allocations, the swap and the frees are returned; pages already allocated then stay allocated.
template <class Items>
Result<PageId> new_tree_root(PageCache<Items>& pc, const IVec& name, const EpochGuard& guard) {
  using PC = PageCache<Items>;
  std::span<const std::uint8_t> bytes(name.data(), name.size());
  for (;;) {
    auto found = pc.meta_pid_for_name(bytes, guard);
    if (found) return *found;
    if (!found.error().template is<Error::CollectionNotFound>()) return std::move(found).error();

    auto leaf = pc.allocate(typename PC::Update{Items::empty_leaf()}, guard);
    if (!leaf) return std::move(leaf).error();
    if (meta_log()->should_log(spdlog::level::trace))
      meta_log()->trace("allocated pid {} for leaf in new_tree for namespace {}", leaf->first,
                        ivec_debug(name));
    auto root = pc.allocate(typename PC::Update{Items::new_root(leaf->first)}, guard);
    if (!root) return std::move(root).error();
    meta_log()->debug("allocated pid {} for root of new_tree {}", root->first, ivec_debug(name));

    auto swapped = pc.meta_swap_root(bytes, std::nullopt, root->first, guard);
    if (!swapped) return std::move(swapped).error();
    if (swapped->swapped) return root->first;

    // Another caller created the tree first: give back our two pages and open theirs.
    for (auto* page : {&*root, &*leaf}) {
      auto freed = pc.free(page->first, page->second, guard);
      if (!freed) return std::move(freed).error();
      if (!freed->freed) fatal("could not free allocated page");
    }
  }
}

// The database's open trees by name.
template <class Tree>
struct TreeRegistry {
  std::shared_mutex mu;
  std::unordered_map<IVec, Tree> tenants;  // guarded by mu
};

// Stores `tree` under `name` (the caller holds the write lock); the tree stored there before,
// or none.
template <class Tree>
std::optional<Tree> tree_registry_insert(std::unordered_map<IVec, Tree>& map, IVec name, Tree tree) {
  auto [it, inserted] = map.try_emplace(std::move(name), std::move(tree));
  if (inserted) return std::nullopt;
  std::optional<Tree> old(std::move(it->second));
  it->second = std::move(tree);
  return old;
}

}  // namespace vesk
