// Tree nodes: the content of every tree page, the fragments (links) that change them, their byte
// form, and the pure node-level steps of splits and merges.
//
// A tree page holds one base `Node` and zero or more `Link` fragments; the current node is the
// base with every fragment applied, oldest first (`apply_fragment`). A node stores its keys
// without its prefix, the first `prefix_len` bytes of `lo`, which every key between its bounds
// shares. Keys are strictly ascending; a leaf holds one value per key, an index one child page id
// per separator, child i covering keys from separator i up to separator i + 1 (the last up to
// `hi`). The first separator of an index, in full form, equals its `lo`.
//
// Every refusal here is a broken invariant of the tree protocol and stops the process with a
// fixed message; nothing returns an error except the byte-form readers.
//
// Thread safety: nodes are plain values. Every function works on values its caller owns (or
// only reads); publishing a node to other threads is the page cache's compare-and-swap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "prefix.hpp"
#include "serialization.hpp"
#include "vesk/disk_pointer.hpp"
#include "vesk/ivec.hpp"
#include "vesk/result.hpp"

namespace vesk {

struct Leaf {
  std::vector<IVec> keys;
  std::vector<IVec> values;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Index {
  std::vector<IVec> keys;
  std::vector<PageId> pointers;
  friend bool operator==(const Index&, const Index&) = default;
};

struct Data {
  std::variant<Leaf, Index> v;

  bool is_leaf() const { return std::holds_alternative<Leaf>(v); }
  bool is_index() const { return std::holds_alternative<Index>(v); }
  const std::vector<IVec>& keys() const {
    return is_leaf() ? std::get<Leaf>(v).keys : std::get<Index>(v).keys;
  }
  std::size_t len() const { return keys().size(); }
  friend bool operator==(const Data&, const Data&) = default;
};

struct Node {
  std::uint8_t prefix_len = 0;
  std::optional<PageId> next;           // right sibling; none for the rightmost node of a level
  std::optional<PageId> merging_child;  // a parent's child that is being merged away
  bool merging = false;                 // capped for a merge into the left sibling
  IVec lo;                              // inclusive, full key; empty for the leftmost node
  IVec hi;                              // exclusive, full key; empty: no upper bound
  Data data{Leaf{}};

  ByteSpan prefix() const { return lo.bytes().first(prefix_len); }
  const Leaf& leaf() const;
  const Index& index() const;
  friend bool operator==(const Node&, const Node&) = default;
};

struct Link {
  enum class Kind : std::uint8_t {
    Set = 0,
    Del = 1,
    ParentMergeIntention = 2,
    ParentMergeConfirm = 3,
    ChildMergeCap = 4,
  };
  Kind kind = Kind::Set;
  IVec key;        // Set, Del: stored key of the target node
  IVec value;      // Set
  PageId pid = 0;  // ParentMergeIntention: the child

  static Link set(IVec key, IVec value) { return Link{Kind::Set, std::move(key), std::move(value), 0}; }
  static Link del(IVec key) { return Link{Kind::Del, std::move(key), IVec(), 0}; }
  static Link parent_merge_intention(PageId child) { return Link{Kind::ParentMergeIntention, {}, {}, child}; }
  static Link parent_merge_confirm() { return Link{Kind::ParentMergeConfirm, {}, {}, 0}; }
  static Link child_merge_cap() { return Link{Kind::ChildMergeCap, {}, {}, 0}; }
  friend bool operator==(const Link&, const Link&) = default;
};

// Text forms, as log records and stop messages show them:
// `Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [],
// data: Leaf(Leaf { keys: [], values: [] }) }`, `Set([97], [98])`, `ChildMergeCap`.
std::string node_debug(const Node& node);
std::string data_debug(const Data& data);
std::string link_debug(const Link& link);

// ---- lookups and fragments ----

struct KeySearch {
  bool found = false;
  std::size_t pos = 0;  // found: the key's position; else where it would be inserted
};
// Halving search of `key` among sorted stored keys.
KeySearch search_keys(const std::vector<IVec>& keys, ByteSpan key);

// Changes the node by one fragment; the second form takes over the fragment's key and value.
void apply_fragment(Node& node, const Link& link);
void apply_fragment(Node& node, Link&& link);

// A leaf's stored form of the full `key` (within the node's bounds) and its current value.
std::pair<IVec, std::optional<IVec>> node_value_for_key(const Node& node, ByteSpan key);
// The leaf entry of the full `key`: (stored key, value) in the node, or none.
std::optional<std::pair<const IVec*, const IVec*>> leaf_pair_for_key(const Node& node, ByteSpan key);
// An index's child covering the full `key`: its position and page id.
std::pair<std::size_t, PageId> index_next_node(const Node& node, ByteSpan key);
// Position of the last separator at or below `suffix`; none when there is none.
std::optional<std::size_t> index_search(ByteSpan suffix, const std::vector<IVec>& separators);

// An owned copy; key and value buffers are shared, never copied.
Node node_copy(const Node& node);

// ---- splits and merges ----

// Cuts a node of at least two keys in two: the left half (the given node, changed; its `next`
// is left none for the caller to set) and the right half.
std::pair<Node, Node> node_split(Node node);
// Adds separator (full key) and child to an index; false when the separator is already there.
bool parent_split(Node& parent, ByteSpan separator, PageId child);
// The root of a new tree: one empty separator over its first leaf.
Node node_new_root(PageId first_leaf);
// The root that replaces a split root `from` whose right half `to` begins at `at`.
Node node_new_hoisted_root(PageId from, IVec at, PageId to);
// The left node with the right node's entries appended, bounds and sibling taken from the right.
Node absorb_right_sibling(const Node& left, const Node& right);

// ---- byte form ----

std::uint64_t link_serialized_size(const Link& link);
std::uint64_t data_serialized_size(const Data& data);
std::uint64_t node_serialized_size(const Node& node);
// Write at the front of `out` and advance it; `out` must hold the size-function result.
void serialize_link(const Link& link, Dest& out);
void serialize_data(const Data& data, Dest& out);
void serialize_node(const Node& node, Dest& out);
std::vector<std::uint8_t> serialize_link_to_vec(const Link& link);
std::vector<std::uint8_t> serialize_node_to_vec(const Node& node);
// Read one item and advance `in` past it; `Corruption` (no location) on input that is empty
// where a byte is due, holds an unknown kind byte, or ends inside the item.
Result<Link> deserialize_link(Cursor& in);
Result<Data> deserialize_data(Cursor& in);
Result<Node> deserialize_node(Cursor& in);

// What the page cache needs of the tree's items.
struct TreeItems {
  using Node = vesk::Node;
  using Link = vesk::Link;
  static void apply(Node& n, const Link& l) { apply_fragment(n, l); }
  static void apply(Node& n, Link&& l) { apply_fragment(n, std::move(l)); }
  static Result<Node> decode_node(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    return deserialize_node(in);
  }
  static Result<Link> decode_link(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    return deserialize_link(in);
  }
  static std::string node_debug(const Node& n) { return vesk::node_debug(n); }
  static std::string link_debug(const Link& l) { return vesk::link_debug(l); }
  static Node empty_leaf() { return Node{}; }
  static Node new_root(PageId child) { return node_new_root(child); }
};

}  // namespace vesk
