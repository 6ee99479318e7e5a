// Tree nodes: prefix encoding, fragments, lookups, byte form, and the node-level halves of
// splits and merges.
#include "node.hpp"

#include <gtest/gtest.h>

#include <string>

#include "prefix.hpp"

using namespace vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;

IVec iv(std::string_view s) { return IVec::from_slice(s); }
// The span borrows the characters, so the text must outlive it. A temporary string is good only
// until the end of the full expression.
ByteSpan sp(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
std::string str(const IVec& v) { return std::string(v.bytes().begin(), v.bytes().end()); }

// Keys are given as stored, without the first prefix_len bytes, while lo and hi are full keys.
// Nothing is sorted or checked here, so callers must pass ascending keys. Each value is "v" plus
// its stored key, which shows later whether a value still sits beside the key it came with.
Node leaf(std::string_view lo, std::string_view hi, std::uint8_t prefix_len,
          std::vector<std::string> stored_keys) {
  Node n;
  n.lo = iv(lo);
  n.hi = iv(hi);
  n.prefix_len = prefix_len;
  Leaf l;
  for (auto& k : stored_keys) {
    l.keys.push_back(iv(k));
    l.values.push_back(iv("v" + k));
  }
  n.data.v = std::move(l);
  return n;
}

// Separators are also given without the prefix. seps and kids must have the same length, since
// separator i belongs to pointer i.
Node index_node(std::string_view lo, std::string_view hi, std::uint8_t prefix_len,
                std::vector<std::string> seps, std::vector<PageId> kids) {
  Node n;
  n.lo = iv(lo);
  n.hi = iv(hi);
  n.prefix_len = prefix_len;
  Index i;
  for (auto& k : seps) i.keys.push_back(iv(k));
  i.pointers = std::move(kids);
  n.data.v = std::move(i);
  return n;
}

// Every full key a node holds, in order.
std::vector<std::string> full_keys(const Node& n) {
  std::vector<std::string> out;
  for (const IVec& k : n.data.keys()) out.push_back(str(prefix_decode(n.prefix(), k.bytes())));
  return out;
}

// Keys exactly as held, without the prefix put back, for tests that check how a changed prefix
// length rewrites them.
std::vector<std::string> stored(const Node& n) {
  std::vector<std::string> out;
  for (const IVec& k : n.data.keys()) out.push_back(str(k));
  return out;
}

}  // namespace

// ---- prefix encoding ----

TEST(Prefix, DecodeAndReencodeRoundTrip) {
  EXPECT_EQ(str(prefix_decode(sp("user/"), sp(""))), "user/");
  EXPECT_EQ(str(prefix_decode(sp(""), sp("abc"))), "abc");
  EXPECT_EQ(str(prefix_decode(sp("user/"), sp("m1"))), "user/m1");
  // Results past 22 bytes go to a shared block; short ones stay inline.
  EXPECT_EQ(prefix_decode(sp("0123456789"), sp("0123456789ab")).form(), IVec::Form::Inline);
  // 10 + 13 = 23 bytes, one past the limit; the case before it makes exactly 22.
  EXPECT_EQ(prefix_decode(sp("0123456789"), sp("0123456789abc")).form(), IVec::Form::Remote);

  // The last argument of reencode_keys is the new prefix length. The result is what remains of old
  // prefix plus key after that many bytes: 4 leaves "/m1" of "user/m1", and 9, more than its 7
  // bytes, leaves an empty key instead of failing.
  const IVec key = iv("m1");
  EXPECT_EQ(reencode_keys(sp("user/"), key, 5), key);            // same length: unchanged
  EXPECT_EQ(str(reencode_keys(sp("user/"), key, 4)), "/m1");     // one shorter: last prefix byte
  EXPECT_EQ(str(reencode_keys(sp("user/"), key, 0)), "user/m1");
  EXPECT_EQ(str(reencode_keys(sp("user/"), key, 6)), "1");       // longer prefix
  EXPECT_EQ(str(reencode_keys(sp("user/"), key, 7)), "");
  EXPECT_EQ(str(reencode_keys(sp("user/"), key, 9)), "");

  // Moving a key to another prefix length and back gives the same stored key.
  for (std::size_t len : {0u, 2u, 5u, 6u}) {
    // For len 6 the stored key shrinks to "1", and the way back must take the "m" from the end of
    // the new prefix "user/m".
    IVec moved = reencode_keys(sp("user/"), key, len);
    std::string new_prefix = std::string("user/m1").substr(0, len);
    EXPECT_EQ(reencode_keys(sp(new_prefix), moved, 5), key) << len;
  }
  EXPECT_EQ(common_prefix_len(sp("apple"), sp("apricot")), 2);
  EXPECT_EQ(common_prefix_len(sp(""), sp("a")), 0);
  const std::string long_a(300, 'x');
  // 300 equal bytes count as 255, the most that the one-byte prefix_len can hold.
  EXPECT_EQ(common_prefix_len(sp(long_a), sp(long_a + "y")), 255);
}

// ---- fragments and lookups ----

TEST(Node, SetAndDelKeepKeysSortedAndValuesInStep) {
  // The keys arrive as b, a, c, so appending alone would leave them out of order.
  Node n = leaf("", "", 0, {});
  apply_fragment(n, Link::set(iv("b"), iv("1")));
  EXPECT_EQ(n.data.len(), 1u);
  apply_fragment(n, Link::set(iv("a"), iv("2")));
  apply_fragment(n, Link::set(iv("c"), iv("3")));
  apply_fragment(n, Link::set(iv("b"), iv("4")));  // replaces
  EXPECT_EQ(stored(n), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(str(n.leaf().values[1]), "4");
  apply_fragment(n, Link::del(iv("zz")));  // absent: nothing changes
  EXPECT_EQ(n.data.len(), 3u);
  // Removing the first key must also remove the first value. If only the key went, "b" would be
  // paired with "2".
  apply_fragment(n, Link::del(iv("a")));
  EXPECT_EQ(stored(n), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(str(n.leaf().values[0]), "4");
  EXPECT_EQ(str(n.leaf().values[1]), "3");
}

// A merge reaches the parent in two steps. The intention only records the child; the confirmation
// drops that child's separator and pointer together and clears the record. Here "g" and page 11
// go, so keys from "g" up to "p" now lead to page 10.
TEST(Node, MergeFragmentsOnAParent) {
  Node p = index_node("", "", 0, {"", "g", "p"}, {10, 11, 12});
  apply_fragment(p, Link::parent_merge_intention(11));
  EXPECT_EQ(p.merging_child, std::optional<PageId>(11));
  apply_fragment(p, Link::parent_merge_confirm());
  EXPECT_FALSE(p.merging_child);
  EXPECT_EQ(stored(p), (std::vector<std::string>{"", "p"}));
  EXPECT_EQ(p.index().pointers, (std::vector<PageId>{10, 12}));

  Node c = leaf("", "", 0, {"a"});
  // The cap marks the child itself as merging, after which it accepts no further link.
  apply_fragment(c, Link::child_merge_cap());
  EXPECT_TRUE(c.merging);
}

// Broken preconditions end the process instead of returning an error. Each checked statement runs
// in a child process, so nodes such as idx and bounded are unchanged here and can be used again.
TEST(NodeDeathTest, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fragment keys are compared without the prefix. hi is "ac" and the prefix has one byte, so the
  // limit is "c", and setting "c" fails because the upper bound is exclusive.
  Node bounded = leaf("ab", "ac", 1, {"b"});
  EXPECT_DEATH(apply_fragment(bounded, Link::set(iv("c"), iv("x"))),
               "assertion failed: \\*key < self.hi\\[self.prefix_len as usize..\\]");
  Node capped = leaf("", "", 0, {});
  capped.merging = true;
  EXPECT_DEATH(apply_fragment(capped, Link::child_merge_cap()),
               "somehow a link was applied to a node after it was merged");
  Node idx = index_node("", "", 0, {""}, {3});
  EXPECT_DEATH(apply_fragment(idx, Link::set(iv("a"), iv("b"))), "tried to Set a value to an index");
  EXPECT_DEATH(apply_fragment(idx, Link::del(iv("a"))), "tried to attach a Del to an Index chain");
  EXPECT_DEATH(apply_fragment(idx, Link::parent_merge_confirm()),
               "assertion failed: self.merging_child.is_some\\(\\)");
  // A second intention stops even when it names the same child, so a parent can have only one
  // child merge open at a time.
  Node twice = index_node("", "", 0, {"", "m"}, {3, 4});
  apply_fragment(twice, Link::parent_merge_intention(4));
  EXPECT_DEATH(apply_fragment(twice, Link::parent_merge_intention(4)),
               "trying to merge ParentMergeIntention\\(4\\) into node Node \\{ prefix_len: 0, next: None, "
               "merging_child: Some\\(4\\).* which is already merging another child");
  EXPECT_DEATH(leaf_pair_for_key(idx, sp("a")), "leaf_pair_for_key called on index node");
  EXPECT_DEATH(index_next_node(bounded, sp("ab")), "index_next_node called on leaf");
  // "aa" lies below the inclusive lower bound "ab", and "ac" equals the exclusive upper bound.
  // Lookups take full keys, unlike fragments.
  EXPECT_DEATH(node_value_for_key(bounded, sp("aa")), "assertion failed: key >= self.lo.as_ref\\(\\)");
  EXPECT_DEATH(node_value_for_key(bounded, sp("ac")), "assertion failed: key < self.hi.as_ref\\(\\)");
  // The bounds meet at "m", so it is the mix of a leaf and an index that stops this merge.
  EXPECT_DEATH(absorb_right_sibling(leaf("", "m", 0, {"a"}), index_node("m", "", 0, {"m"}, {4})),
               "Can't merge incompatible Data!");
}

// Lookups receive full keys and cut prefix_len bytes before they search, so "usrb" is looked up as
// "rb". The key handed back is the stored one, still without its prefix.
TEST(Node, LookupsCutThePrefix) {
  Node n = leaf("usr", "usz", 2, {"ra", "rb", "rd"});
  auto found = leaf_pair_for_key(n, sp("usrb"));
  ASSERT_TRUE(found);
  EXPECT_EQ(str(*found->first), "rb");
  EXPECT_EQ(str(*found->second), "vrb");
  EXPECT_FALSE(leaf_pair_for_key(n, sp("usrc")));

  Node p3 = leaf("abcd", "abcz", 3, {"d"});
  // An absent key still comes back in its cut form, with no value beside it.
  auto [key, value] = node_value_for_key(p3, sp("abcxyz"));
  EXPECT_EQ(str(key), "xyz");
  EXPECT_FALSE(value);
  auto [key2, value2] = node_value_for_key(p3, sp("abcd"));
  EXPECT_EQ(str(key2), "d");
  EXPECT_EQ(str(*value2), "vd");

  // The child chosen is the one with the greatest separator not above the key: "h" falls under
  // "g", and "g" itself also goes there. The empty first separator gives the lowest keys a child.
  Node idx = index_node("", "", 0, {"", "g", "p"}, {10, 11, 12});
  struct Case { const char* key; std::size_t pos; PageId pid; };
  for (Case c : {Case{"", 0, 10}, Case{"a", 0, 10}, Case{"g", 1, 11}, Case{"h", 1, 11},
                 Case{"p", 2, 12}, Case{"zzz", 2, 12}}) {
    auto [pos, pid] = index_next_node(idx, sp(c.key));
    EXPECT_EQ(pos, c.pos) << c.key;
    EXPECT_EQ(pid, c.pid) << c.key;
  }
  // With no separator at or below the key there is no position to return, for an empty list as
  // well as for one that starts too high.
  EXPECT_FALSE(index_search(sp("a"), {}));
  EXPECT_FALSE(index_search(sp("a"), {iv("b")}));
}

TEST(Node, TextForms) {
  // A default node is an empty leaf without bounds. Keys and values are printed as lists of byte
  // numbers, so "a" shows as [97].
  EXPECT_EQ(node_debug(Node{}),
            "Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [], "
            "data: Leaf(Leaf { keys: [], values: [] }) }");
  Node i = index_node("a", "", 0, {"a"}, {7});
  i.next = 9;
  EXPECT_EQ(node_debug(i),
            "Node { prefix_len: 0, next: Some(9), merging_child: None, merging: false, lo: [97], "
            "hi: [], data: Index(Index { keys: [[97]], pointers: [7] }) }");
  EXPECT_EQ(link_debug(Link::set(iv("a"), iv("bc"))), "Set([97], [98, 99])");
  EXPECT_EQ(link_debug(Link::del(iv("a"))), "Del([97])");
  EXPECT_EQ(link_debug(Link::parent_merge_intention(5)), "ParentMergeIntention(5)");
  EXPECT_EQ(link_debug(Link::parent_merge_confirm()), "ParentMergeConfirm");
  EXPECT_EQ(link_debug(Link::child_merge_cap()), "ChildMergeCap");
}

// ---- byte form ----

namespace {

// Checks three functions against each other: size sets the buffer length, write must fill exactly
// that much, and read must give back an equal item and stop where the writer stopped. A wrong size
// would otherwise shift the start of whatever is stored next.
template <class T, class Size, class Write, class Read>
void expect_round_trip(const T& item, Size size, Write write, Read read, const std::string& what) {
  const std::uint64_t n = size(item);
  Bytes buf(n + 3, 0xEE);  // trailing bytes belong to the next item
  // Dest covers only the n computed bytes, so it ends up empty only if the writer used them all.
  Dest d(buf.data(), n);
  write(item, d);
  EXPECT_TRUE(d.empty()) << what << ": writer and size disagree";
  Cursor c(buf);
  auto back = read(c);
  // ASSERT leaves only this helper, so the calling test goes on with its next item. It also keeps
  // the lines below from reading a value that is not there.
  ASSERT_TRUE(back.ok()) << what << ": " << back.error().debug();
  EXPECT_EQ(*back, item) << what;
  EXPECT_EQ(c.size(), 3u) << what << ": reader consumed a different length";
}

}  // namespace

// Pins exact bytes, because a round trip alone would also pass if writer and reader changed
// together. Links start with a tag byte, and byte strings carry their length in front. A missing
// next or merging_child is written as 0.
TEST(NodeForm, ExamplesByteForByte) {
  EXPECT_EQ(serialize_link_to_vec(Link::del(iv("ab"))), (Bytes{0x01, 0x02, 0x61, 0x62}));
  EXPECT_EQ(serialize_link_to_vec(Link::parent_merge_intention(300)), (Bytes{0x02, 0xF1, 0x3C}));
  EXPECT_EQ(serialize_node_to_vec(Node{}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  Node n = leaf("a", "b", 0, {"a"});
  n.next = 5;
  // next, merging_child, merging, prefix_len, lo, hi, kind, count, keys, values
  EXPECT_EQ(serialize_node_to_vec(n),
            (Bytes{5, 0, 0, 0, 1, 'a', 1, 'b', 0, 1, 1, 'a', 2, 'v', 'a'}));
  // All keys come before all pointers. Pointers are plain varints without a length, so page 2 is
  // one byte and page 241 is two.
  Node i = index_node("", "", 0, {"", "k"}, {2, 241});
  EXPECT_EQ(serialize_node_to_vec(i), (Bytes{0, 0, 0, 0, 0, 0, 1, 2, 0, 1, 'k', 2, 0xF1, 0x01}));  // 241 = 240 + 1
  std::vector<std::uint8_t> v = serialize_node_to_vec(i);
  EXPECT_EQ(v.size(), node_serialized_size(i));
  // Equal capacity shows that the buffer has no spare room beyond the computed size.
  EXPECT_EQ(v.capacity(), v.size());
}

TEST(NodeForm, SizesAgreeWithWritersAndReadersRoundTrip) {
  // 22 and 23 bytes sit on both sides of the inline limit of IVec, and 300 needs a two-byte
  // length.
  const std::vector<std::string> lengths = {"", std::string(22, 'k'), std::string(23, 'k'),
                                            std::string(300, 'k')};
  // Many of these ids are neighbours around a step in varint length, such as 240 with one byte and
  // 241 with two. The largest id takes nine.
  const std::vector<PageId> pids = {240, 241, 2287, 2288, 67823, 67824, 1ull << 24, ~0ull};
  auto link_size = [](const Link& l) { return link_serialized_size(l); };
  auto link_write = [](const Link& l, Dest& d) { serialize_link(l, d); };
  auto link_read = [](Cursor& c) { return deserialize_link(c); };
  for (auto& k : lengths)
    for (auto& v : lengths) expect_round_trip(Link::set(iv(k), iv(v)), link_size, link_write, link_read, "set");
  for (auto& k : lengths) expect_round_trip(Link::del(iv(k)), link_size, link_write, link_read, "del");
  for (PageId p : pids)
    expect_round_trip(Link::parent_merge_intention(p), link_size, link_write, link_read, "pmi");
  expect_round_trip(Link::parent_merge_confirm(), link_size, link_write, link_read, "pmc");
  expect_round_trip(Link::child_merge_cap(), link_size, link_write, link_read, "cap");

  auto node_size = [](const Node& n) { return node_serialized_size(n); };
  auto node_write = [](const Node& n, Dest& d) { serialize_node(n, d); };
  auto node_read = [](Cursor& c) { return deserialize_node(c); };
  // 240 and 241 items move the count itself from a one-byte to a two-byte varint.
  for (std::size_t count : {0u, 240u, 241u}) {
    for (auto& body : lengths) {
      Node l;
      l.lo = iv(body);
      l.hi = iv(body + "z");
      l.next = pids[count % pids.size()];
      l.merging_child = pids[(count + 1) % pids.size()];
      // The prefix may not be longer than lo or the reader rejects the node, so it follows the
      // length of body. For 300 bytes it stops at 255.
      l.prefix_len = static_cast<std::uint8_t>(std::min<std::size_t>(body.size(), 255));
      Leaf lf;
      Index ix;
      for (std::size_t i = 0; i < count; ++i) {
        char tag[24];
        // Zero padding keeps the keys ascending as strings.
        std::snprintf(tag, sizeof tag, "%05zu", i);
        lf.keys.push_back(iv(tag + body));
        lf.values.push_back(iv(body + tag));
        ix.keys.push_back(iv(tag + body));
        ix.pointers.push_back(pids[i % pids.size()]);
      }
      l.data.v = lf;
      expect_round_trip(l, node_size, node_write, node_read, "leaf " + std::to_string(count));
      l.data.v = ix;
      // The leaf went through with merging false, so the index covers the other value of the flag.
      l.merging = true;
      expect_round_trip(l, node_size, node_write, node_read, "index " + std::to_string(count));
    }
  }
}

TEST(NodeForm, DamagedInput) {
  // Gives the link, if one could be read, and the number of bytes left unread.
  auto link_of = [](Bytes b) {
    Cursor c(b);
    auto r = deserialize_link(c);
    return std::make_pair(r.ok() ? std::optional<Link>(*r) : std::nullopt, c.size());
  };
  EXPECT_FALSE(link_of({}).first);
  // Tags run from 0 to 4, so 5 is the first unknown one.
  EXPECT_FALSE(link_of({0x05}).first);
  EXPECT_FALSE(link_of({0x02}).first);           // varint missing
  EXPECT_FALSE(link_of({0x00, 0x03, 'a'}).first);  // key cut short
  EXPECT_FALSE(link_of({0x02, 0xF1}).first);       // two-byte varint cut short
  EXPECT_FALSE(link_of({0x02, 0xFF, 1, 2}).first); // nine-byte varint cut short
  // Reading stops after the tag and leaves the 0x09 alone, since what follows may belong to
  // another item.
  EXPECT_EQ(link_of({0x03, 0x09}), std::make_pair(std::optional<Link>(Link::parent_merge_confirm()), std::size_t{1}));
  EXPECT_EQ(link_of({0x04}).first, std::optional<Link>(Link::child_merge_cap()));

  auto data_ok = [](Bytes b) {
    Cursor c(b);
    auto r = deserialize_data(c);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is<Error::Corruption>());
    }
    return r.ok() ? std::optional<Data>(*r) : std::nullopt;
  };
  // The kind byte is 0 for a leaf and 1 for an index; 2 is refused even though a valid count
  // follows.
  EXPECT_FALSE(data_ok({0x02, 0x00}));
  EXPECT_FALSE(data_ok({}));
  EXPECT_EQ(data_ok({0x00, 0x00}), std::optional<Data>(Data{Leaf{}}));
  EXPECT_EQ(data_ok({0x01, 0x00}), std::optional<Data>(Data{Index{}}));
  // Fewer items than counted is damage, never a leaf with missing values.
  EXPECT_FALSE(data_ok({0x00, 0x02, 0x01, 'a', 0x01, 'b', 0x01, 'x'}));
  // The count of one is met by the key "a", but the input ends before its pointer.
  EXPECT_FALSE(data_ok({0x01, 0x01, 0x01, 'a'}));
  // A count far beyond the input fails without reserving for it.
  EXPECT_FALSE(data_ok({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));

  // The input ends after next, merging_child and merging, with prefix_len still to come.
  Bytes two_varints_and_one = {0x00, 0x00, 0x01};
  Cursor c(two_varints_and_one);
  auto n = deserialize_node(c);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is<Error::Corruption>());

  // A node whose prefix is longer than a bound passes any checksum it was written with, but
  // every lookup would cut the prefix from that bound: damaged data.
  for (const Bytes& bad : {Bytes{0, 0, 0, 3, 2, 'a', 'b', 0, 0, 0},                  // lo too short
                           Bytes{0, 0, 0, 2, 2, 'a', 'b', 1, 'a', 0, 0},             // hi too short
                           Bytes{0, 0, 0, 1, 0, 0, 0, 0}}) {                         // empty lo
    Cursor in(bad);
    auto r = deserialize_node(in);
    // The streamed text is built only when the assertion fails, which is when r does hold a node,
    // so reading *r is valid there.
    ASSERT_FALSE(r.ok()) << node_debug(*r);
    EXPECT_TRUE(r.error().is<Error::Corruption>());
  }
  // A prefix exactly as long as lo is still accepted: both are two bytes here.
  Bytes prefix_fits = {0, 0, 0, 2, 2, 'a', 'b', 3, 'a', 'b', 'c', 0, 0};
  Cursor fits(prefix_fits);
  auto ok = deserialize_node(fits);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->prefix().size(), 2u);

  // A merging byte other than 0 reads as true and is written back as 1, so reading and rewriting a
  // node need not give the same bytes.
  Bytes merging_two = {0, 0, 2, 0, 0, 0, 0, 0};
  Cursor m(merging_two);
  auto node = deserialize_node(m);
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->merging);
  EXPECT_EQ(serialize_node_to_vec(*node), (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
}

// ---- splits ----

namespace {

Node leaf_of_count(std::size_t n) {
  std::vector<std::string> keys;
  // Starting at 100 keeps the numbers at three digits for up to 900 keys, so their text order
  // matches their numeric order.
  for (std::size_t i = 0; i < n; ++i) keys.push_back("key" + std::to_string(100 + i));
  return leaf("", "", 0, keys);
}

// The two halves hold every key of the original exactly once, in order, each within its bounds,
// and meet at the split point.
void expect_sound_split(const Node& original, const Node& l, const Node& r) {
  // Each half is decoded with its own prefix, so the comparison holds even when a half stores its
  // keys under another prefix length than the original.
  std::vector<std::string> all = full_keys(l);
  for (auto& k : full_keys(r)) all.push_back(k);
  EXPECT_EQ(all, full_keys(original));
  // The split point is the exclusive end of the left half and the inclusive start of the right, so
  // no key falls between them or belongs to both.
  EXPECT_EQ(l.hi, r.lo);
  EXPECT_EQ(l.lo, original.lo);
  EXPECT_EQ(r.hi, original.hi);
  for (auto& k : full_keys(l)) {
    EXPECT_GE(k, str(l.lo));
    EXPECT_LT(k, str(l.hi));
  }
  for (auto& k : full_keys(r)) {
    EXPECT_GE(k, str(r.lo));
    // An empty hi means no upper bound. Comparing against it would fail for each key, since no
    // string sorts below the empty one.
    if (!r.hi.empty()) {
      EXPECT_LT(k, str(r.hi));
    }
  }
  if (l.data.is_leaf()) {
    EXPECT_EQ(l.leaf().values.size() + r.leaf().values.size(), original.leaf().values.size());
  }
}

}  // namespace

TEST(NodeSplit, HalvesAndSplitPoints) {
  Node n17 = leaf_of_count(17);
  n17.next = 44;
  auto [l, r] = node_split(n17);
  // The left half takes the larger share: 17 / 2 + 1 = 9.
  EXPECT_EQ(l.data.len(), 9u);
  EXPECT_EQ(r.data.len(), 8u);
  // The right half now borders the old neighbour and inherits its page id. node_split is given no
  // id for the right half itself, so the left has no next yet.
  EXPECT_EQ(r.next, std::optional<PageId>(44));
  EXPECT_FALSE(l.next);
  EXPECT_TRUE(r.hi.empty());  // rightmost stays unbounded
  expect_sound_split(n17, l, r);

  std::vector<std::string> seps;
  std::vector<PageId> kids;
  for (int i = 0; i < 257; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "s%03d", i);
    // The first separator is empty to match the node's empty lo.
    seps.push_back(i == 0 ? "" : b);
    kids.push_back(static_cast<PageId>(10 + i));
  }
  Node i257 = index_node("", "", 0, seps, kids);
  auto [il, ir] = node_split(i257);
  EXPECT_EQ(il.data.len(), 129u);
  EXPECT_EQ(ir.data.len(), 128u);
  // Pointers move along with their separators: 129 stay left, so the right half begins with child
  // 129, which is page 10 + 129 = 139.
  EXPECT_EQ(ir.index().pointers.front(), 139u);
  expect_sound_split(i257, il, ir);

  struct Case { std::string lo, hi; std::uint8_t pl; std::string last, first, split; };
  // A leaf's split key is the shortest start of the right half's first key that still sorts above
  // the left half's last key. "apple" and "apricot" share "ap", so one more byte gives "apr". "ab"
  // is itself the start of "abc", so all three bytes are needed.
  for (const Case& c : {Case{"", "", 0, "apple", "apricot", "apr"}, Case{"", "", 0, "ab", "abc", "abc"}}) {
    Node three = leaf(c.lo, c.hi, c.pl, {"a", c.last, c.first});
    auto [tl, tr] = node_split(three);
    EXPECT_EQ(str(tr.lo), c.split) << c.last << " / " << c.first;
    expect_sound_split(three, tl, tr);
  }

  // Two keys still give two non-empty halves.
  Node two = leaf("", "", 0, {"a", "b"});
  // Here 2 / 2 + 1 would put both keys on the left, so the split has to hold one back for the
  // right.
  auto [twl, twr] = node_split(two);
  EXPECT_EQ(twl.data.len(), 1u);
  EXPECT_EQ(twr.data.len(), 1u);
  expect_sound_split(two, twl, twr);

  // An index passes the whole separator on, prefix included.
  Node ui = index_node("user/a", "user/z", 5, {"a", "c", "m", "q"}, {1, 2, 3, 4});
  // 4 / 2 + 1 = 3 separators stay left, so the right half starts at "q", and its lo is that
  // separator with "user/" in front.
  auto [ul, ur] = node_split(ui);
  EXPECT_EQ(str(ur.lo), "user/q");
}

// Each half takes its prefix length from the bytes its own two bounds share, so a split can
// lengthen, shorten or keep it. The stored keys must be rewritten to match, or decoding would give
// other full keys.
TEST(NodeSplit, PrefixLengthsOfTheHalves) {
  // Same prefix on both sides: nothing re-encoded.
  Node same = leaf("user/a", "user/z", 5, {"b", "c", "m"});
  auto [sl, sr] = node_split(same);
  EXPECT_EQ(str(sr.lo), "user/m");
  EXPECT_EQ(sl.prefix_len, 5);
  EXPECT_EQ(sr.prefix_len, 5);
  EXPECT_EQ(stored(sl), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(stored(sr), (std::vector<std::string>{"m"}));

  // The left half gains a prefix from its new upper bound.
  Node k = leaf("k", "", 0, {"k1", "k2", "k3"});
  auto [kl, kr] = node_split(k);
  // The left half runs from "k" to "k3", which share one byte, so "k1" is stored as "1". The right
  // half has an empty upper bound, shares nothing with it and keeps whole keys.
  EXPECT_EQ(str(kr.lo), "k3");
  EXPECT_EQ(kl.prefix_len, 1);
  EXPECT_EQ(stored(kl), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(kr.prefix_len, 0);
  EXPECT_EQ(stored(kr), (std::vector<std::string>{"k3"}));
  expect_sound_split(k, kl, kr);

  // Long shared prefixes stop at 255 bytes.
  const std::string base(300, 'p');
  Node deep = leaf(base + "a", base + "z", 255, {});
  Leaf lf;
  for (char c : std::string("bcde")) {
    // The first 255 bytes are the prefix, so a stored key holds the other 45 "p" bytes, then "a"
    // and its letter.
    lf.keys.push_back(iv(base.substr(255) + "a" + c));
    lf.values.push_back(iv("v"));
  }
  deep.data.v = lf;
  auto [dl, dr] = node_split(deep);
  // The bounds of both halves share at least 300 bytes, more than one byte can count.
  EXPECT_EQ(dl.prefix_len, 255);
  EXPECT_EQ(dr.prefix_len, 255);
  expect_sound_split(deep, dl, dr);
}

TEST(NodeSplit, ParentSplitAndRoots) {
  Node p = index_node("user/", "user0", 5, {"", "m"}, {1, 2});
  // The separator is passed as a full key and stored as "g" after the prefix is cut. Page 9 must
  // go in at the same position, or the keys from "m" on would lead to the wrong child.
  EXPECT_TRUE(parent_split(p, sp("user/g"), 9));
  EXPECT_EQ(stored(p), (std::vector<std::string>{"", "g", "m"}));
  EXPECT_EQ(p.index().pointers, (std::vector<PageId>{1, 9, 2}));
  Node before = p;
  // A separator that is already present gives false and leaves the node as it was, even with
  // another page id, so repeating a split on the parent does no harm.
  EXPECT_FALSE(parent_split(p, sp("user/g"), 10));
  EXPECT_EQ(p, before);

  // A new root has a single child under the empty separator, so the smallest key and a very large
  // one both reach page 7.
  Node root = node_new_root(7);
  EXPECT_EQ(index_next_node(root, sp("")).second, 7u);
  EXPECT_EQ(index_next_node(root, sp("\xff\xff")).second, 7u);
  EXPECT_EQ(serialize_node_to_vec(root), (Bytes{0, 0, 0, 0, 0, 0, 1, 1, 0, 7}));

  // The old root's page keeps the empty separator and the new page starts at "m", so "m" itself
  // goes to the right.
  Node hoisted = node_new_hoisted_root(7, iv("m"), 8);
  EXPECT_EQ(index_next_node(hoisted, sp("a")).second, 7u);
  EXPECT_EQ(index_next_node(hoisted, sp("m")).second, 8u);
  EXPECT_TRUE(hoisted.lo.empty() && hoisted.hi.empty() && !hoisted.next);
}

// ---- merges ----

TEST(NodeMerge, AbsorbRightSibling) {
  // The merged node loses the left's prefix: its keys get 'user/' back.
  Node l = leaf("user/a", "user/m", 5, {"a", "b"});
  // The right node has no upper bound, so the merged range from "user/a" to the open end shares no
  // bytes and its prefix length becomes 0.
  Node r = leaf("user/m", "", 0, {"user/m", "user/x"});
  r.next = 77;
  Node m = absorb_right_sibling(l, r);
  EXPECT_EQ(m.prefix_len, 0);
  EXPECT_EQ(stored(m), (std::vector<std::string>{"user/a", "user/b", "user/m", "user/x"}));
  // Only keys are re-encoded. The value is still "va" although its key is now stored as "user/a".
  EXPECT_EQ(str(m.leaf().values[0]), "va");
  EXPECT_EQ(str(m.leaf().values[3]), "vuser/x");
  EXPECT_TRUE(m.hi.empty());
  // The merged node takes over the right node's upper bound and next, while lo stays that of the
  // left.
  EXPECT_EQ(m.next, std::optional<PageId>(77));
  EXPECT_EQ(m.lo, l.lo);

  Node a = leaf("ab", "ac", 1, {"b1", "b2"});
  Node b = leaf("ac", "ad", 1, {"c1"});
  // The range from "ab" to "ad" still shares "a", so both key lists are joined without rewriting.
  Node ab = absorb_right_sibling(a, b);
  EXPECT_EQ(ab.prefix_len, 1);
  EXPECT_EQ(stored(ab), (std::vector<std::string>{"b1", "b2", "c1"}));
  EXPECT_EQ(str(ab.hi), "ad");

  // A split followed by absorbing its right half gives back the keys of the original.
  Node k = leaf("k", "", 0, {"k1", "k2", "k3", "k4", "k5"});
  // The left half holds "1", "2", "3" under the prefix "k" and the right holds "k4", "k5" without
  // one, so the merge has to bring the left keys back to full length.
  auto [kl, kr] = node_split(k);
  Node back = absorb_right_sibling(kl, kr);
  EXPECT_EQ(full_keys(back), full_keys(k));
  EXPECT_EQ(back.hi, k.hi);
  EXPECT_EQ(back.prefix_len, 0);

  Node pi = index_node("", "m", 0, {"", "c"}, {1, 2});
  Node ri = index_node("m", "", 0, {"m", "t"}, {3, 4});
  // The right node's first separator "m" equals its lo and stays as an ordinary separator, which
  // keeps page 3 reachable from "m" on.
  Node mi = absorb_right_sibling(pi, ri);
  EXPECT_EQ(stored(mi), (std::vector<std::string>{"", "c", "m", "t"}));
  EXPECT_EQ(mi.index().pointers, (std::vector<PageId>{1, 2, 3, 4}));
}
