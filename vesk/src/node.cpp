/*
 * Implements the tree's nodes: searching them, applying links to them, splitting and merging them,
 * and their byte form. A leaf pairs sorted keys with values, an index pairs sorted separators with
 * child pages, and position i in one array belongs to position i in the other. Keys are stored
 * without the first prefix_len bytes, which they share with the node's bounds, so lookups cut that
 * prefix before searching, and a split or merge re-encodes keys when the bounds change. A node
 * covers keys from `lo` up to but not including `hi`; an empty `hi` means no upper limit.
 */
#include "node.hpp"

#include <algorithm>

#include "lib.hpp"

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& node_log() {
  // The static is initialised once, even with several threads arriving together, so later calls
  // skip the lookup and its mutex.
  static const auto lg = log_target("vesk::node");
  return lg;
}

std::string opt_pid_debug(const std::optional<PageId>& p) {
  return p ? "Some(" + std::to_string(*p) + ")" : std::string("None");
}

std::string ivecs_debug(const std::vector<IVec>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i].debug();
  }
  return out + "]";
}

std::string pids_debug(const std::vector<PageId>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

// Turns a full key into the stored form: with a prefix of 4, "user7" becomes "7". The size check
// matters because subspan past the end is undefined.
ByteSpan cut(ByteSpan key, std::size_t n) {
  if (key.size() < n) fatal("key is shorter than the node's prefix");
  return key.subspan(n);
}

std::vector<IVec>& keys_mut(Data& d) {
  return d.is_leaf() ? std::get<Leaf>(d.v).keys : std::get<Index>(d.v).keys;
}

// Changes how many leading bytes the stored keys leave out. With old prefix "ab" and stored key
// "c", a new length of 1 gives "bc". The caller must set the node's prefix_len to match, or
// lookups will compare unlike forms.
void reencode_all(std::vector<IVec>& keys, ByteSpan old_prefix, std::size_t new_len) {
  if (new_len == old_prefix.size()) return;
  for (IVec& k : keys) k = reencode_keys(old_prefix, k, new_len);
}

}  // namespace

const Leaf& Node::leaf() const {
  if (auto* l = std::get_if<Leaf>(&data.v)) return *l;
  fatal("leaf called on index node");
}

const Index& Node::index() const {
  if (auto* i = std::get_if<Index>(&data.v)) return *i;
  fatal("index called on leaf node");
}

// ---- text forms -------------------------------------------------------------------------------

std::string data_debug(const Data& data) {
  if (auto* l = std::get_if<Leaf>(&data.v))
    return "Leaf(Leaf { keys: " + ivecs_debug(l->keys) + ", values: " + ivecs_debug(l->values) + " })";
  const Index& i = std::get<Index>(data.v);
  return "Index(Index { keys: " + ivecs_debug(i.keys) + ", pointers: " + pids_debug(i.pointers) + " })";
}

std::string node_debug(const Node& n) {
  return "Node { prefix_len: " + std::to_string(n.prefix_len) + ", next: " + opt_pid_debug(n.next) +
         ", merging_child: " + opt_pid_debug(n.merging_child) +
         ", merging: " + (n.merging ? "true" : "false") + ", lo: " + n.lo.debug() +
         ", hi: " + n.hi.debug() + ", data: " + data_debug(n.data) + " }";
}

std::string link_debug(const Link& l) {
  switch (l.kind) {
    case Link::Kind::Set:
      return "Set(" + l.key.debug() + ", " + l.value.debug() + ")";
    case Link::Kind::Del:
      return "Del(" + l.key.debug() + ")";
    case Link::Kind::ParentMergeIntention:
      return "ParentMergeIntention(" + std::to_string(l.pid) + ")";
    case Link::Kind::ParentMergeConfirm:
      return "ParentMergeConfirm";
    case Link::Kind::ChildMergeCap:
      return "ChildMergeCap";
  }
  // Reached only if the kind holds a value outside the enumeration.
  fatal("internal error: entered unreachable code");
}

// ---- lookups and fragments --------------------------------------------------------------------

KeySearch search_keys(const std::vector<IVec>& keys, ByteSpan key) {
  std::size_t size = keys.size();
  if (size == 0) return {false, 0};
  // Binary search that keeps the answer's neighbour in `base`: every step moves it up only to a
  // key not above the target. For keys b, d, f and target e, it goes from 0 to 1 and stays there,
  // since f is too large.
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (compare_bytes(keys[mid].bytes(), key) <= 0) base = mid;
    size -= half;
  }
  const auto c = compare_bytes(keys[base].bytes(), key);
  if (c == 0) return {true, base};
  // The position on a miss is where the key would have to be inserted to keep the order: e among
  // b, d, f gives 2.
  if (c < 0) return {false, base + 1};
  return {false, base};
}

namespace {

// Shared by both forms: a Set copies or moves its key and value into the node as `L` allows.
template <class L>
void apply_fragment_to(Node& node, L&& link) {
  // ChildMergeCap is the last link a node accepts; its contents may be taken over by the left
  // sibling after that, and a later change would be lost.
  if (node.merging) fatal("somehow a link was applied to a node after it was merged");
  switch (link.kind) {
    case Link::Kind::Set: {
      // The link's key already lacks the prefix, so the bound is cut the same way before the two
      // are compared. With prefix 2 and hi "abd", key "c" is compared with "d".
      if (!node.hi.empty() &&
          !(compare_bytes(link.key.bytes(), cut(node.hi.bytes(), node.prefix_len)) < 0))
        fatal("assertion failed: *key < self.hi[self.prefix_len as usize..]");
      auto* leaf = std::get_if<Leaf>(&node.data.v);
      if (!leaf) fatal("tried to Set a value to an index");
      const KeySearch s = search_keys(leaf->keys, link.key.bytes());
      if (s.found) {
        // The stored key stays as it is and only the value is replaced. Forwarding the link again
        // for another member is fine, because each use moves out a different member.
        leaf->values[s.pos] = std::forward<L>(link).value;
      } else {
        // Key and value go in at the same position, which keeps the two arrays parallel and the
        // keys sorted.
        leaf->keys.insert(leaf->keys.begin() + static_cast<std::ptrdiff_t>(s.pos),
                          std::forward<L>(link).key);
        leaf->values.insert(leaf->values.begin() + static_cast<std::ptrdiff_t>(s.pos),
                            std::forward<L>(link).value);
      }
      return;
    }
    case Link::Kind::Del: {
      auto* leaf = std::get_if<Leaf>(&node.data.v);
      if (!leaf) fatal("tried to attach a Del to an Index chain");
      const KeySearch s = search_keys(leaf->keys, link.key.bytes());
      // Deleting a key that is not there leaves the leaf unchanged and is no error.
      if (s.found) {
        leaf->keys.erase(leaf->keys.begin() + static_cast<std::ptrdiff_t>(s.pos));
        leaf->values.erase(leaf->values.begin() + static_cast<std::ptrdiff_t>(s.pos));
      }
      return;
    }
    case Link::Kind::ParentMergeIntention:
      if (node.merging_child)
        fatal("trying to merge " + link_debug(link) + " into node " + node_debug(node) +
              " which is already merging another child");
      // Zero is how the byte form writes "no merging child", so a real id of 0 would vanish when
      // the node is stored and read back.
      if (link.pid == 0) fatal("assertion failed: a merging child's page id is never 0");
      node.merging_child = link.pid;
      return;
    case Link::Kind::ParentMergeConfirm: {
      // Takes the child and clears the field in one step, so each confirmation needs an intention
      // before it and the node can then start another merge.
      const std::optional<PageId> child = std::exchange(node.merging_child, std::nullopt);
      if (!child) fatal("assertion failed: self.merging_child.is_some()");
      auto* index = std::get_if<Index>(&node.data.v);
      if (!index) fatal("parent_merge_confirm called on leaf data");
      auto it = std::find(index->pointers.begin(), index->pointers.end(), *child);
      if (it == index->pointers.end())
        fatal("called `Option::unwrap()` on a `None` value");
      // The separator goes together with its pointer, and the neighbour on the left then covers
      // the removed child's range. Separators "", "m" with pages 2, 5 become "" with page 2 once
      // the merge of 5 is confirmed.
      const auto pos = it - index->pointers.begin();
      index->keys.erase(index->keys.begin() + pos);
      index->pointers.erase(it);
      return;
    }
    case Link::Kind::ChildMergeCap:
      node.merging = true;
      return;
  }
}

}  // namespace

// Leaves the link intact by copying from it; the overload below may leave the link's key and value
// moved from.
void apply_fragment(Node& node, const Link& link) { apply_fragment_to(node, link); }
void apply_fragment(Node& node, Link&& link) { apply_fragment_to(node, std::move(link)); }

// Takes a full key, prefix included. The returned pointers refer into the node and stay valid only
// while its leaf arrays are not changed.
std::optional<std::pair<const IVec*, const IVec*>> leaf_pair_for_key(const Node& node, ByteSpan key) {
  auto* leaf = std::get_if<Leaf>(&node.data.v);
  if (!leaf) fatal("leaf_pair_for_key called on index node");
  const KeySearch s = search_keys(leaf->keys, cut(key, node.prefix_len));
  if (!s.found) return std::nullopt;
  return std::make_pair(&leaf->keys[s.pos], &leaf->values[s.pos]);
}

// The key must lie within the node's bounds; a key outside them means the caller reached the wrong
// node, and the process stops.
std::pair<IVec, std::optional<IVec>> node_value_for_key(const Node& node, ByteSpan key) {
  if (compare_bytes(key, node.lo.bytes()) < 0) fatal("assertion failed: key >= self.lo.as_ref()");
  if (!node.hi.empty() && !(compare_bytes(key, node.hi.bytes()) < 0))
    fatal("assertion failed: key < self.hi.as_ref()");
  if (auto found = leaf_pair_for_key(node, key))
    return {*found->first, std::optional<IVec>(*found->second)};
  // On a miss the caller still gets the key in its stored form, ready for use in a link to this
  // node.
  return {IVec::from_slice(cut(key, node.prefix_len)), std::nullopt};
}

// Finds the last separator not above the suffix. Among "", "g" and "p", suffix "k" would be
// inserted at 2, so the answer is 1.
std::optional<std::size_t> index_search(ByteSpan suffix, const std::vector<IVec>& separators) {
  if (separators.empty() || compare_bytes(suffix, separators.front().bytes()) < 0) return std::nullopt;
  const KeySearch s = search_keys(separators, suffix);
  // The test above ruled out suffixes below the first separator, so a miss has position 1 or more
  // and the subtraction cannot wrap.
  return s.found ? s.pos : s.pos - 1;
}

std::pair<std::size_t, PageId> index_next_node(const Node& node, ByteSpan key) {
  auto* index = std::get_if<Index>(&node.data.v);
  if (!index) fatal("index_next_node called on leaf");
  const auto pos = index_search(cut(key, node.prefix_len), index->keys);
  // A key below the first separator has no child to descend into, so there is no page to return.
  if (!pos) fatal("failed to traverse index");
  return {*pos, index->pointers[*pos]};
}

Node node_copy(const Node& node) { return node; }

// ---- splits and merges ------------------------------------------------------------------------

namespace {

// A half must have at least one bound, and neither bound may be shorter than the prefix, since the
// prefix is cut from both. An empty `lo` shares nothing and therefore needs prefix 0. The messages
// are given in the order of the tests.
void check_half(const Node& n, const char* const msgs[4]) {
  if (n.lo.empty() && n.hi.empty()) fatal(msgs[0]);
  if (n.lo.empty() && n.prefix_len > 0) fatal(msgs[1]);
  if (n.lo.size() < n.prefix_len) fatal(msgs[2]);
  if (!n.hi.empty() && n.hi.size() < n.prefix_len) fatal(msgs[3]);
}

void check_bounds_order(const Node& n) {
  // An empty bound is open on its side, so there is nothing to compare.
  if (!n.lo.empty() && !n.hi.empty() && !(compare_bytes(n.lo.bytes(), n.hi.bytes()) < 0))
    fatal(node_debug(n));
}

}  // namespace

// Consumes the node and returns its left and right halves. Five entries split into three and two;
// two entries into one and one.
std::pair<Node, Node> node_split(Node node) {
  const std::size_t n = node.data.len();
  if (n < 2) fatal("assertion failed: a node needs at least two keys to be split");
  // Cutting just above the middle; with two keys that would leave the right half empty (and
  // without a first key for its split point), so each half keeps at least one.
  const std::size_t c = std::min(n / 2 + 1, n - 1);
  const std::uint8_t old_len = node.prefix_len;
  // Both halves are re-encoded from the prefix as it was before the split, so it is copied before
  // any bound or length changes.
  const std::vector<std::uint8_t> old_prefix(node.prefix().begin(), node.prefix().end());

  // Move the upper entries out.
  Data right_data;
  if (auto* leaf = std::get_if<Leaf>(&node.data.v)) {
    Leaf r;
    r.keys.assign(std::make_move_iterator(leaf->keys.begin() + static_cast<std::ptrdiff_t>(c)),
                  std::make_move_iterator(leaf->keys.end()));
    r.values.assign(std::make_move_iterator(leaf->values.begin() + static_cast<std::ptrdiff_t>(c)),
                    std::make_move_iterator(leaf->values.end()));
    // The tail now holds only moved-from entries; resizing drops them.
    leaf->keys.resize(c);
    leaf->values.resize(c);
    right_data.v = std::move(r);
  } else {
    auto& index = std::get<Index>(node.data.v);
    Index r;
    r.keys.assign(std::make_move_iterator(index.keys.begin() + static_cast<std::ptrdiff_t>(c)),
                  std::make_move_iterator(index.keys.end()));
    r.pointers.assign(index.pointers.begin() + static_cast<std::ptrdiff_t>(c), index.pointers.end());
    index.keys.resize(c);
    index.pointers.resize(c);
    right_data.v = std::move(r);
  }

  // The split point: for a leaf the shortest prefix of the right's first key that sorts above
  // the left's last, so that index separators stay short; an index passes its key on whole.
  const ByteSpan f = right_data.keys().front().bytes();
  // Stored keys lack the old prefix, while bounds are full keys, so the split point starts with
  // that prefix.
  std::vector<std::uint8_t> split(old_prefix);
  if (node.data.is_leaf()) {
    const ByteSpan l = node.data.keys().back().bytes();
    std::size_t d = 0;
    while (d < f.size() && d < l.size() && f[d] == l[d]) ++d;
    // One byte beyond the common part is enough to tell the halves apart: "apple" and "apricot"
    // share "ap", so the split point is "apr".
    const std::size_t take = std::min(d + 1, f.size());
    split.insert(split.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(take));
  } else {
    split.insert(split.end(), f.begin(), f.end());
  }
  // An empty split point would read as "no upper limit" once it became the left half's `hi`.
  if (split.empty()) fatal("assertion failed: !split_point.is_empty()");
  IVec split_point = IVec::from_vec(std::move(split));

  // Every key in the right half lies between the split point and `hi` and so shares their common
  // prefix: "abq" and "abz" allow 2. Without an upper bound nothing is certain to be shared.
  const std::uint8_t pr = node.hi.empty() ? 0 : common_prefix_len(split_point.bytes(), node.hi.bytes());
  // The new bounds lie inside the old ones, so they share at least as much. A shorter result means
  // the old prefix or bounds were inconsistent.
  if (pr < old_len)
    fatal("new prefix length " + std::to_string(pr) +
          " should be greater than or equal to the old prefix length " + std::to_string(old_len));
  reencode_all(keys_mut(right_data), old_prefix, pr);

  Node right;
  right.data = std::move(right_data);
  // The right half takes its copies of the split point, `hi` and `next` before the left half's
  // fields are overwritten below.
  right.lo = split_point;
  right.hi = node.hi;
  right.next = node.next;
  right.prefix_len = pr;

  // An empty `lo` gives 0, so the leftmost node of a level stores its keys whole.
  const std::uint8_t pl = common_prefix_len(node.lo.bytes(), split_point.bytes());
  reencode_all(keys_mut(node.data), old_prefix, pl);
  node.prefix_len = pl;
  node.hi = std::move(split_point);
  // The page id of the right half is not known here, so the left half comes back without a sibling
  // link, and the caller has to supply it.
  node.next = std::nullopt;

  if (node.hi.empty() && node.prefix_len != 0)
    fatal("assertion failed: `(left == right)`: left: " + std::to_string(node.prefix_len) + ", right: 0");
  static const char* const left_msgs[4] = {
      "assertion failed: !(self.lo.is_empty() && self.hi.is_empty())",
      "assertion failed: !(self.lo.is_empty() && (self.prefix_len > 0))",
      "assertion failed: self.lo.len() >= self.prefix_len as usize",
      "assertion failed: self.hi.len() >= self.prefix_len as usize"};
  static const char* const right_msgs[4] = {
      "assertion failed: !(right.lo.is_empty() && right.hi.is_empty())",
      "assertion failed: !(right.lo.is_empty() && (right.prefix_len > 0))",
      "assertion failed: right.lo.len() >= right.prefix_len as usize",
      "assertion failed: right.hi.len() >= right.prefix_len as usize"};
  check_half(node, left_msgs);
  check_half(right, right_msgs);
  check_bounds_order(node);
  check_bounds_order(right);
  return {std::move(node), std::move(right)};
}

// Adds a child to an index after a split. `separator` is a full key, the lowest one the child
// covers. With no prefix, adding "g" and page 9 to "", "m" and pages 2, 5 gives "", "g", "m" and
// pages 2, 9, 5.
bool parent_split(Node& parent, ByteSpan separator, PageId child) {
  auto* index = std::get_if<Index>(&parent.data.v);
  if (!index) fatal("tried to attach a ParentSplit to a Leaf chain");
  const ByteSpan encoded = cut(separator, parent.prefix_len);
  const KeySearch s = search_keys(index->keys, encoded);
  if (s.found) {
    node_log()->debug(
        "parent_split skipped because parent already contains child at split point due to deep "
        "race");
    // The index is left untouched, and false tells the caller that nothing was added.
    return false;
  }
  index->keys.insert(index->keys.begin() + static_cast<std::ptrdiff_t>(s.pos), IVec::from_slice(encoded));
  index->pointers.insert(index->pointers.begin() + static_cast<std::ptrdiff_t>(s.pos), child);
  return true;
}

// The single empty separator sorts before or equal to every key, so each lookup finds
// `first_leaf`.
Node node_new_root(PageId first_leaf) {
  Node root;
  root.data.v = Index{{IVec()}, {first_leaf}};
  return root;
}

// Puts a new level above a split root: keys below `at` lead to `from`, the others to `to`. `at`
// must not be empty, or the two separators would be equal.
Node node_new_hoisted_root(PageId from, IVec at, PageId to) {
  Node root;
  root.data.v = Index{{IVec(), std::move(at)}, {from, to}};
  return root;
}

// Returns a new node with the entries of both and changes neither input. `right` must be the
// direct right neighbour: its entries are appended after the left's without comparing keys.
Node absorb_right_sibling(const Node& left, const Node& right) {
  if (left.lo.size() < left.prefix_len || right.lo.size() < right.prefix_len)
    fatal("assertion failed: self.lo.len() >= self.prefix_len as usize");
  Node merged = left;
  // The merged range is wider, so its prefix may be shorter. With left.lo "aba" and right.hi "acd"
  // it is 1, and a key stored as "a" under prefix "ab" becomes "ba".
  const std::uint8_t p = right.hi.empty() ? 0 : common_prefix_len(left.lo.bytes(), right.hi.bytes());
  // The old prefix is read from `left`, not from the copy being changed.
  reencode_all(keys_mut(merged.data), left.prefix(), p);
  merged.prefix_len = p;

  // Must come before the std::get calls below, which assume that both nodes hold the same kind.
  if (merged.data.is_leaf() != right.data.is_leaf()) fatal("Can't merge incompatible Data!");
  const ByteSpan right_prefix = right.prefix();
  auto key_of = [&](const IVec& k) { return reencode_keys(right_prefix, k, p); };
  if (auto* ml = std::get_if<Leaf>(&merged.data.v)) {
    const Leaf& rl = std::get<Leaf>(right.data.v);
    // Stopping at the shorter array means no entry is read past the end of the other.
    const std::size_t n = std::min(rl.keys.size(), rl.values.size());
    for (std::size_t i = 0; i < n; ++i) {
      ml->keys.push_back(key_of(rl.keys[i]));
      ml->values.push_back(rl.values[i]);
    }
  } else {
    auto& mi = std::get<Index>(merged.data.v);
    const Index& ri = std::get<Index>(right.data.v);
    const std::size_t n = std::min(ri.keys.size(), ri.pointers.size());
    for (std::size_t i = 0; i < n; ++i) {
      mi.keys.push_back(key_of(ri.keys[i]));
      mi.pointers.push_back(ri.pointers[i]);
    }
  }
  // With the right node's upper bound and sibling link, the merged node covers both ranges and the
  // chain skips the absorbed node. `lo` and the merge fields remain those of the left.
  merged.hi = right.hi;
  merged.next = right.next;
  return merged;
}

// ---- byte form --------------------------------------------------------------------------------

namespace {

// Used for unknown kinds and impossible prefix lengths as well as for input that ends early.
Error short_input() { return Error::corruption(); }

// Writes at the front of `out` and moves it on, as the two helpers below do. Running out of room
// means a size function disagrees with its serializer, which is a broken invariant and not bad
// input.
void put_byte(std::uint8_t b, Dest& out) {
  if (out.empty()) fatal("serialized item overran its reserved space");
  out[0] = b;
  out = out.subspan(1);
}

void put_ivec(const IVec& v, Dest& out) {
  if (out.size() < ivec_serialized_size(v)) fatal("serialized item overran its reserved space");
  serialize_ivec(v, out);
}

void put_varint(std::uint64_t v, Dest& out) {
  if (out.size() < varint_serialized_size(v)) fatal("serialized item overran its reserved space");
  serialize_varint(v, out);
}

}  // namespace

// Must agree with serialize_link byte for byte, since buffers are sized from it. The leading 1 is
// the kind byte.
std::uint64_t link_serialized_size(const Link& link) {
  switch (link.kind) {
    case Link::Kind::Set:
      return 1 + ivec_serialized_size(link.key) + ivec_serialized_size(link.value);
    case Link::Kind::Del:
      return 1 + ivec_serialized_size(link.key);
    case Link::Kind::ParentMergeIntention:
      return 1 + varint_serialized_size(link.pid);
    case Link::Kind::ParentMergeConfirm:
    case Link::Kind::ChildMergeCap:
      return 1;
  }
  fatal("internal error: entered unreachable code");
}

std::uint64_t data_serialized_size(const Data& data) {
  std::uint64_t n = 1 + varint_serialized_size(data.len());
  for (const IVec& k : data.keys()) n += ivec_serialized_size(k);
  if (auto* l = std::get_if<Leaf>(&data.v)) {
    for (const IVec& v : l->values) n += ivec_serialized_size(v);
  } else {
    for (PageId p : std::get<Index>(data.v).pointers) n += varint_serialized_size(p);
  }
  return n;
}

std::uint64_t node_serialized_size(const Node& node) {
  // A missing page id is counted as the varint 0, just as it is written. The 2 covers the merging
  // flag and the prefix length, one byte each.
  return varint_serialized_size(node.next.value_or(0)) +
         varint_serialized_size(node.merging_child.value_or(0)) + 2 +
         ivec_serialized_size(node.lo) + ivec_serialized_size(node.hi) + data_serialized_size(node.data);
}

void serialize_link(const Link& link, Dest& out) {
  // The enumerator's value is the stored tag, so renumbering the kinds would change the meaning of
  // data already written.
  put_byte(static_cast<std::uint8_t>(link.kind), out);
  switch (link.kind) {
    case Link::Kind::Set:
      put_ivec(link.key, out);
      put_ivec(link.value, out);
      break;
    case Link::Kind::Del:
      put_ivec(link.key, out);
      break;
    case Link::Kind::ParentMergeIntention:
      put_varint(link.pid, out);
      break;
    case Link::Kind::ParentMergeConfirm:
    case Link::Kind::ChildMergeCap:
      break;
  }
}

void serialize_data(const Data& data, Dest& out) {
  put_byte(data.is_leaf() ? 0 : 1, out);
  // The count is written once and serves both arrays, which is why unequal lengths stop the
  // process below.
  put_varint(data.len(), out);
  for (const IVec& k : data.keys()) put_ivec(k, out);
  if (auto* l = std::get_if<Leaf>(&data.v)) {
    if (l->values.size() != l->keys.size()) fatal("assertion failed: a leaf holds one value per key");
    for (const IVec& v : l->values) put_ivec(v, out);
  } else {
    const Index& i = std::get<Index>(data.v);
    if (i.pointers.size() != i.keys.size()) fatal("assertion failed: an index holds one child per key");
    for (PageId p : i.pointers) put_varint(p, out);
  }
}

void serialize_node(const Node& node, Dest& out) {
  // Zero stands for "none" in both page id fields. The order of fields here is the format that
  // deserialize_node expects.
  put_varint(node.next.value_or(0), out);
  put_varint(node.merging_child.value_or(0), out);
  put_byte(node.merging ? 1 : 0, out);
  put_byte(node.prefix_len, out);
  put_ivec(node.lo, out);
  put_ivec(node.hi, out);
  serialize_data(node.data, out);
}

std::vector<std::uint8_t> serialize_link_to_vec(const Link& link) {
  std::vector<std::uint8_t> out(link_serialized_size(link), 0);
  Dest d(out);
  serialize_link(link, d);
  return out;
}

// The buffer has exactly the computed size, so a node_serialized_size that is too large would
// leave zero bytes at the end.
std::vector<std::uint8_t> serialize_node_to_vec(const Node& node) {
  std::vector<std::uint8_t> out(node_serialized_size(node), 0);
  Dest d(out);
  serialize_node(node, d);
  return out;
}

// Decodes through a copy of the cursor and moves `in` only on success, so a failed call leaves the
// caller's position unchanged. The data and node decoders do the same.
Result<Link> deserialize_link(Cursor& in) {
  if (in.empty()) return short_input();
  const std::uint8_t kind = in[0];
  // Checked before the cast, so an unknown tag is reported as corruption. Adding a link kind means
  // raising this limit too.
  if (kind > 4) return short_input();
  Cursor c = in.subspan(1);
  Link link;
  link.kind = static_cast<Link::Kind>(kind);
  switch (link.kind) {
    case Link::Kind::Set: {
      auto k = deserialize_ivec(c);
      if (!k) return std::move(k).error();
      auto v = deserialize_ivec(c);
      if (!v) return std::move(v).error();
      link.key = std::move(*k);
      link.value = std::move(*v);
      break;
    }
    case Link::Kind::Del: {
      auto k = deserialize_ivec(c);
      if (!k) return std::move(k).error();
      link.key = std::move(*k);
      break;
    }
    case Link::Kind::ParentMergeIntention: {
      auto p = deserialize_varint(c);
      if (!p) return std::move(p).error();
      link.pid = *p;
      break;
    }
    case Link::Kind::ParentMergeConfirm:
    case Link::Kind::ChildMergeCap:
      break;
  }
  in = c;
  return link;
}

Result<Data> deserialize_data(Cursor& in) {
  if (in.empty()) return short_input();
  const std::uint8_t kind = in[0];
  Cursor c = in.subspan(1);
  auto count = deserialize_varint(c);
  if (!count) return std::move(count).error();
  if (kind > 1) return short_input();
  // Every key and value takes at least one byte, so the input bounds what a damaged count can
  // make us reserve.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(*count, c.size()));
  std::vector<IVec> keys;
  keys.reserve(room);
  // The loop trusts the count only as far as the bytes go: a count of one million with 20 bytes
  // left reserves 20 slots and ends in an error when the input runs out.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = deserialize_ivec(c);
    if (!k) return std::move(k).error();
    keys.push_back(std::move(*k));
  }
  Data data;
  if (kind == 0) {
    Leaf leaf;
    leaf.keys = std::move(keys);
    leaf.values.reserve(room);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = deserialize_ivec(c);
      if (!v) return std::move(v).error();
      leaf.values.push_back(std::move(*v));
    }
    data.v = std::move(leaf);
  } else {
    Index index;
    index.keys = std::move(keys);
    index.pointers.reserve(room);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto p = deserialize_varint(c);
      if (!p) return std::move(p).error();
      index.pointers.push_back(*p);
    }
    data.v = std::move(index);
  }
  in = c;
  return data;
}

Result<Node> deserialize_node(Cursor& in) {
  Cursor c = in;
  auto next = deserialize_varint(c);
  if (!next) return std::move(next).error();
  auto merging_child = deserialize_varint(c);
  if (!merging_child) return std::move(merging_child).error();
  // The flag and the prefix length are read by index, so both bytes must be there first.
  if (c.size() < 2) return short_input();
  Node node;
  node.merging = c[0] != 0;
  node.prefix_len = c[1];
  c = c.subspan(2);
  auto lo = deserialize_ivec(c);
  if (!lo) return std::move(lo).error();
  auto hi = deserialize_ivec(c);
  if (!hi) return std::move(hi).error();
  // Every reader of a node cuts `prefix_len` bytes from its bounds; a prefix longer than a bound
  // would read past it. Writers never produce one, so such a node is damaged data.
  if (lo->size() < node.prefix_len || (!hi->empty() && hi->size() < node.prefix_len))
    return short_input();
  auto data = deserialize_data(c);
  if (!data) return std::move(data).error();
  // Turns the stored zeros back into absent ids, the reverse of what serialize_node writes.
  if (*next) node.next = *next;
  if (*merging_child) node.merging_child = *merging_child;
  node.lo = std::move(*lo);
  node.hi = std::move(*hi);
  node.data = std::move(*data);
  in = c;
  return node;
}

}  // namespace vesk
