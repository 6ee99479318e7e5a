// The tree's walk and its structural repairs on hand-built tree shapes: splits, separators a
// parent is missing, root growth and merges, alone and with threads racing to do them.
#include "tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "tree_fixture.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

std::vector<std::string> full_keys(const Node& n) {
  std::vector<std::string> out;
  for (const IVec& k : n.data.keys()) out.push_back(str(prefix_decode(n.prefix(), k.bytes())));
  return out;
}

// Walks a level from its leftmost node along `next`, checking that the nodes tile the key space
// in order; returns the leaves' keys in order.
std::vector<std::string> leaf_keys_in_order(TreeState& t, const EpochGuard& g) {
  auto got = page_view_by_id(t, t.root.load(), g);
  EXPECT_TRUE(got.ok() && *got);
  NodeView v = **got;
  while (v.node().data.is_index()) {
    auto child = page_view_by_id(t, v.node().index().pointers.front(), g);
    EXPECT_TRUE(child.ok() && *child);
    v = **child;
  }
  std::vector<std::string> out;
  IVec expected_lo;
  for (;;) {
    const Node& n = v.node();
    EXPECT_EQ(n.lo, expected_lo) << node_debug(n);
    for (auto& k : full_keys(n)) {
      EXPECT_GE(k, str(n.lo));
      if (!n.hi.empty()) {
        EXPECT_LT(k, str(n.hi));
      }
      out.push_back(k);
    }
    if (!n.next) {
      EXPECT_TRUE(n.hi.empty());
      break;
    }
    expected_lo = n.hi;
    auto next = page_view_by_id(t, *n.next, g);
    EXPECT_TRUE(next.ok() && *next);
    v = **next;
  }
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  return out;
}

}  // namespace

TEST_F(TreeStore, NewTreeWalksToItsOnlyLeaf) {
  open();
  EpochGuard g = pin();
  TreeState& t = *tree().state();
  auto root = node_at(t.root.load(), g);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->index().keys, std::vector<IVec>{IVec()});
  for (std::string_view key : {"", "a", "\xff\xff\xff"}) {
    auto leaf = view_for_key(t, sp(key), g);
    ASSERT_TRUE(leaf.ok());
    EXPECT_EQ(leaf->pid, root->index().pointers[0]);
    EXPECT_TRUE(leaf->node().data.is_leaf());
  }
  TreeState dropped(*db_->context(), iv("gone"), kDroppedTreeRoot);
  auto r = view_for_key(dropped, sp("a"), g);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<Error::CollectionNotFound>());
  EXPECT_EQ(str(r.error().as<Error::CollectionNotFound>().name), "gone");
}

TEST_F(TreeStore, OverfullLeafIsSplitByTheNextWalk) {
  open();
  EpochGuard g = pin();
  std::vector<std::string> keys;
  for (int i = 0; i < 17; ++i) keys.push_back("k" + std::to_string(10 + i));
  const PageId sixteen = alloc(make_leaf("", "", std::vector<std::string>(keys.begin(), keys.end() - 1)), g);
  const PageId p16 = alloc(make_index("", "", {""}, {sixteen}), g);
  auto t16 = hand_tree("sixteen", p16, g);
  auto v16 = view_for_key(*t16, sp("k20"), g);
  ASSERT_TRUE(v16.ok());
  EXPECT_EQ(v16->pid, sixteen);  // 16 keys: not split

  const PageId leaf = alloc(make_leaf("", "", keys), g);
  const PageId parent = alloc(make_index("", "", {""}, {leaf}), g);
  auto t = hand_tree("t", parent, g);
  auto v = view_for_key(*t, sp("k26"), g);
  ASSERT_TRUE(v.ok());
  auto p = node_at(parent, g);
  ASSERT_EQ(p->index().pointers.size(), 2u);
  EXPECT_EQ(p->index().pointers[0], leaf);
  EXPECT_EQ(v->pid, p->index().pointers[1]);
  EXPECT_EQ(node_at(leaf, g)->data.len(), 9u);
  EXPECT_EQ(v->node().data.len(), 8u);
  EXPECT_EQ(leaf_keys_in_order(*t, g), keys);
}

TEST_F(TreeStore, WalkGivesAParentTheSeparatorItMisses) {
  open();
  EpochGuard g = pin();
  // The state a split leaves when its parent update was lost: the left half points right, the
  // parent knows only the left half.
  const PageId right = alloc(make_leaf("m", "", {"m", "n", "o", "p", "q"}), g);
  const PageId left = alloc(make_leaf("", "m", {"a", "b", "c", "d"}, right), g);
  const PageId parent = alloc(make_index("", "", {""}, {left}), g);
  auto t = hand_tree("t", parent, g);
  auto v = view_for_key(*t, sp("p"), g);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->pid, right);
  auto p = node_at(parent, g);
  EXPECT_EQ(p->index().pointers, (std::vector<PageId>{left, right}));
  EXPECT_EQ(full_keys(*p), (std::vector<std::string>{"", "m"}));

  // A parent that already holds it makes the walk restart instead of writing again.
  Node copy = *p;
  EXPECT_FALSE(parent_split(copy, sp("m"), right));
}

TEST_F(TreeStore, SplitRootGrowsTheTreeOnce) {
  open();
  EpochGuard g = pin();
  const PageId l2 = alloc(make_leaf("m", "", {"m", "n", "x", "y"}), g);
  const PageId l1 = alloc(make_leaf("", "m", {"a", "b", "c", "d"}, l2), g);
  const PageId r2 = alloc(make_index("m", "", {"m"}, {l2}), g);
  const PageId r1 = alloc(make_index("", "m", {""}, {l1}, r2), g);
  auto t = hand_tree("t", r1, g);

  // Below the split point the old root still serves.
  auto low = view_for_key(*t, sp("b"), g);
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->pid, l1);
  EXPECT_EQ(t->root.load(), r1);

  auto high = view_for_key(*t, sp("x"), g);
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(high->pid, l2);
  const PageId new_root = t->root.load();
  EXPECT_NE(new_root, r1);
  auto meta_root = pc().meta_pid_for_name(sp("t"), g);
  ASSERT_TRUE(meta_root.ok());
  EXPECT_EQ(*meta_root, new_root);
  // The new root routed "x" through r2, which then (a one-key index) was merged into r1.
  auto root = node_at(new_root, g);
  EXPECT_EQ(root->index().pointers.front(), r1);
  EXPECT_EQ(leaf_keys_in_order(*t, g), (std::vector<std::string>{"a", "b", "c", "d", "m", "n", "x", "y"}));

  // A second hoist of the same root loses and gives its page back.
  auto again = root_hoist(*t, r1, r2, iv("m"), g);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(t->root.load(), new_root);
}

TEST_F(TreeStore, UnderfullChildIsMergedIntoItsLeftSibling) {
  open();
  EpochGuard g = pin();
  const PageId b = alloc(make_leaf("m", "", {"m", "n"}), g);
  const PageId a = alloc(make_leaf("", "m", {"a", "b", "c", "d", "e"}, b), g);
  const PageId p = alloc(make_index("", "", {"", "m"}, {a, b}), g);
  auto t = hand_tree("t", p, g);

  auto v = view_for_key(*t, sp("n"), g);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->pid, a);
  EXPECT_EQ(full_keys(v->node()), (std::vector<std::string>{"a", "b", "c", "d", "e", "m", "n"}));
  EXPECT_TRUE(v->node().hi.empty());
  EXPECT_FALSE(v->node().next);
  auto parent = node_at(p, g);
  EXPECT_EQ(parent->index().pointers, (std::vector<PageId>{a}));
  EXPECT_FALSE(parent->merging_child);
  EXPECT_FALSE(node_at(b, g));  // freed
}

TEST_F(TreeStore, LeftmostOrFourKeyChildIsNotMerged) {
  open();
  EpochGuard g = pin();
  const PageId b = alloc(make_leaf("m", "", {"m", "n", "o", "p"}), g);
  const PageId a = alloc(make_leaf("", "m", {"a", "b"}, b), g);
  const PageId p = alloc(make_index("", "", {"", "m"}, {a, b}), g);
  auto t = hand_tree("t", p, g);
  auto left = view_for_key(*t, sp("a"), g);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->pid, a);
  auto right = view_for_key(*t, sp("o"), g);
  ASSERT_TRUE(right.ok());
  EXPECT_EQ(right->pid, b);
  EXPECT_EQ(node_at(p, g)->index().pointers, (std::vector<PageId>{a, b}));
}

TEST_F(TreeStore, MergeFindsTheLeftSiblingPastASplitAndAGoneCursor) {
  open();
  EpochGuard g = pin();
  // Children [A, B, C] with C merging; B's page is gone, and A was split into A and A2 after
  // the parent was read, so the search steps left to A and follows `next` to A2.
  const PageId c = alloc(make_leaf("t", "", {"t", "u"}), g);
  const PageId a2 = alloc(make_leaf("g", "t", {"g", "h", "i", "j"}, c), g);
  const PageId a = alloc(make_leaf("", "g", {"a", "b", "c", "d"}, a2), g);
  const PageId gone = alloc(make_leaf("p", "t", {"p"}), g);
  {
    auto view = pc().get(gone, g);
    auto freed = pc().free(gone, **view, g);
    ASSERT_TRUE(freed.ok() && freed->freed);
  }
  const PageId p = alloc(make_index("", "", {"", "p", "t"}, {a, gone, c}), g);
  auto t = hand_tree("t", p, g);
  auto pv = page_view_by_id(*t, p, g);
  ASSERT_TRUE(pv.ok() && *pv);
  auto linked = pc().link(p, (*pv)->view, Link::parent_merge_intention(c), g);
  ASSERT_TRUE(linked.ok() && linked->installed);
  ASSERT_TRUE(merge_node(*t, NodeView{linked->view, p}, c, g).ok());

  auto merged = node_at(a2, g);
  EXPECT_EQ(full_keys(*merged), (std::vector<std::string>{"g", "h", "i", "j", "t", "u"}));
  EXPECT_TRUE(merged->hi.empty());
  EXPECT_EQ(node_at(p, g)->index().pointers, (std::vector<PageId>{a, gone}));
  EXPECT_FALSE(node_at(c, g));
  // Merging the same child again finds it gone and succeeds without writing.
  auto pv2 = page_view_by_id(*t, p, g);
  ASSERT_TRUE(pv2.ok() && *pv2);
  EXPECT_TRUE(merge_node(*t, **pv2, c, g).ok());
}

TEST_F(TreeStore, RacingWalksCompleteOneMergeTogether) {
  open();
  for (int round = 0; round < 5; ++round) {
    EpochGuard g = pin();
    const PageId b = alloc(make_leaf("m", "", {"m", "n"}), g);
    const PageId a = alloc(make_leaf("", "m", {"a", "b", "c", "d", "e"}, b), g);
    const PageId p = alloc(make_index("", "", {"", "m"}, {a, b}), g);
    auto t = hand_tree("t" + std::to_string(round), p, g);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        EpochGuard tg = pin();
        auto v = view_for_key(*t, sp(i % 2 ? "n" : "m"), tg);
        EXPECT_TRUE(v.ok());
        // A walk whose merge start lost to another thread's may still get the child's own
        // (then still current) view.
        if (v.ok()) {
          EXPECT_TRUE(v->pid == a || v->pid == b);
          EXPECT_FALSE(full_keys(v->node()).empty());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(leaf_keys_in_order(*t, g), (std::vector<std::string>{"a", "b", "c", "d", "e", "m", "n"}));
    EXPECT_EQ(node_at(p, g)->index().pointers, (std::vector<PageId>{a}));
    EXPECT_FALSE(node_at(b, g));
  }
}

TEST_F(TreeStore, ManyInsertsSplitAndGrowTheTreeAndLoseNothing) {
  open();
  std::vector<std::string> keys;
  // A permutation, so leaves fill unevenly; enough keys that the root index itself splits.
  for (int i = 0; i < 5000; ++i) keys.push_back("user/" + std::to_string(100000 + (i * 7919) % 5000));
  const PageId first_root = tree().state()->root.load();
  for (auto& k : keys) {
    auto r = tree_insert_bytes(tree(), k, key_bytes("v" + k));
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_NE(tree().state()->root.load(), first_root);  // the root itself was split
  EpochGuard g = pin();
  std::vector<std::string> sorted(keys);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(leaf_keys_in_order(*tree().state(), g), sorted);
  for (auto& k : keys) {
    auto v = tree_get(tree(), k);
    ASSERT_TRUE(v.ok() && v->has_value()) << k;
    EXPECT_EQ(str(**v), "v" + k);
  }
}

TEST_F(TreeStore, ConcurrentInsertersAllLand) {
  open();
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Interleaved keys, so threads keep landing in the same leaves.
        std::string k = "k" + std::to_string(1000 + i * kThreads + t);
        auto r = tree_insert_bytes(tree(), k, key_bytes(k));
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EpochGuard g = pin();
  auto all = leaf_keys_in_order(*tree().state(), g);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST_F(TreeStore, ReadersAlwaysFindStoredKeysWhileWritersSplitLeaves) {
  open();
  std::vector<std::string> stored;
  for (int i = 0; i < 200; ++i) {
    stored.push_back("k" + std::to_string(100000 + i * 10));
    ASSERT_TRUE(tree_insert_bytes(tree(), stored.back(), key_bytes("v" + stored.back())).ok());
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      // Keys between the stored ones, so the leaves that hold them keep splitting.
      for (int i = 0; i < 300; ++i) {
        std::string k = "k" + std::to_string(100000 + (i % 200) * 10 + 1 + t + 2 * (i / 200));
        EXPECT_TRUE(tree_insert_bytes(tree(), k, key_bytes(k)).ok());
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (auto& k : stored) {
        auto v = tree_get(tree(), k);
        ASSERT_TRUE(v.ok() && v->has_value()) << k;
        ASSERT_EQ(str(**v), "v" + k);
      }
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EpochGuard g = pin();
  EXPECT_EQ(leaf_keys_in_order(*tree().state(), g).size(), 200u + 600u);
}

TEST_F(TreeStore, SplitWithAStaleViewChangesNothing) {
  open();
  EpochGuard g = pin();
  std::vector<std::string> keys;
  for (int i = 0; i < 17; ++i) keys.push_back("k" + std::to_string(10 + i));
  const PageId leaf = alloc(make_leaf("", "", keys), g);
  const PageId parent = alloc(make_index("", "", {""}, {leaf}), g);
  auto t = hand_tree("t", parent, g);
  auto stale = page_view_by_id(*t, leaf, g);
  ASSERT_TRUE(stale.ok() && *stale);
  auto linked = pc().link(leaf, (*stale)->view, Link::set(iv("k99"), iv("x")), g);
  ASSERT_TRUE(linked.ok() && linked->installed);
  auto pv = page_view_by_id(*t, parent, g);
  ASSERT_TRUE(pv.ok() && *pv);

  ASSERT_TRUE(split_node(*t, **stale, **pv, parent, g).ok());
  auto now = node_at(leaf, g);
  EXPECT_EQ(now->data.len(), 18u);
  EXPECT_FALSE(now->next);
  EXPECT_EQ(node_at(parent, g)->index().pointers, (std::vector<PageId>{leaf}));
  // The right half's page was given back.
  const PageId right = pc().max_pid() - 1;
  EXPECT_FALSE(node_at(right, g));
}

TEST_F(TreeStore, RacingRootHoistsInstallOneRoot) {
  open();
  for (int round = 0; round < 5; ++round) {
    EpochGuard g = pin();
    const PageId l2 = alloc(make_leaf("m", "", {"m", "n", "o", "p"}), g);
    const PageId l1 = alloc(make_leaf("", "m", {"a", "b", "c", "d"}, l2), g);
    const PageId r1 = alloc(make_index("", "m", {""}, {l1}, l2), g);
    auto t = hand_tree("t" + std::to_string(round), r1, g);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        EpochGuard tg = pin();
        auto r = root_hoist(*t, r1, l2, iv("m"), tg);
        EXPECT_TRUE(r.ok());
        if (r.ok() && *r) won.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(won.load(), 1);
    const PageId root = t->root.load();
    EXPECT_NE(root, r1);
    auto meta_root = pc().meta_pid_for_name(sp("t" + std::to_string(round)), g);
    ASSERT_TRUE(meta_root.ok());
    EXPECT_EQ(*meta_root, root);
    EXPECT_EQ(node_at(root, g)->index().pointers, (std::vector<PageId>{r1, l2}));
  }
}

// A walk that cannot reach its leaf (here the right-sibling links form a cycle) ends with an
// error after its step limit instead of stopping the process; other keys still work.
TEST_F(TreeStore, StuckWalkEndsInAnErrorAtItsStepLimit) {
  open();
  EpochGuard g = pin();
  const PageId leaf = alloc(make_leaf("", "m", {"a", "b"}), g);
  auto view = pc().get(leaf, g);
  ASSERT_TRUE(view.ok() && *view);
  auto looped = pc().replace(leaf, **view, make_leaf("", "m", {"a", "b"}, leaf), g);
  ASSERT_TRUE(looped.ok() && looped->installed);
  const PageId root = alloc(make_index("", "", {""}, {leaf}), g);
  auto t = hand_tree("cycle", root, g);

  auto r = view_for_key(*t, sp("z"), g);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<Error::ReportableBug>()) << r.error().debug();
  EXPECT_NE(r.error().as<Error::ReportableBug>().text.find("in view_for_key, looking for key [122] in tree"),
            std::string::npos);
  auto a = view_for_key(*t, sp("a"), g);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->pid, leaf);
}

namespace {

// Counts the log records that begin with each of a few texts.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CountingSink(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)), counts_(prefixes_.size()) {}
  std::size_t count(std::size_t i) {
    std::lock_guard lk(mutex_);
    return counts_[i];
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    for (std::size_t i = 0; i < prefixes_.size(); ++i)
      if (text.starts_with(prefixes_[i])) ++counts_[i];
  }
  void flush_() override {}

 private:
  std::vector<std::string> prefixes_;
  std::vector<std::size_t> counts_;
};

// Leaves of the tree from left to right.
std::size_t leaf_count(TreeState& t, const EpochGuard& g) {
  auto got = page_view_by_id(t, t.root.load(), g);
  if (!got.ok() || !*got) return 0;
  NodeView v = **got;
  while (v.node().data.is_index()) v = **page_view_by_id(t, v.node().index().pointers.front(), g);
  std::size_t n = 1;
  while (v.node().next) {
    v = **page_view_by_id(t, *v.node().next, g);
    ++n;
  }
  return n;
}

}  // namespace

// Removers, inserters and readers on one key range, with the smallest cache and a pager, so pages
// are paged out and read back from the log all the time, and segments so small that the cleaner
// relocates pages all the time: leaves empty out and are merged while others split them, and
// every key ends as its last writer left it, in this run and after a reopen.
TEST_F(TreeStore, MergesUnderConcurrentRemoversInsertersAndReaders) {
  Config config = scratch_config(dir_, true);
  config.edit().cache_capacity = 256;
  config.edit().segment_size = 4096;
  config.edit().flush_every_ms = 2;
  auto opened = open_when_free(config);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  db_.emplace(std::move(*opened));

  // Merges are counted from the tree's records; the counter page (1) is written by nothing but
  // relocation, so a new position of it shows that the cleaner ran.
  auto counting = std::make_shared<CountingSink>(std::vector<std::string>{"finished with merge of pid"});
  auto tree_logger = log_target("vesk::tree");
  std::vector<spdlog::level::level_enum> sink_levels;
  for (auto& sink : tree_logger->sinks()) {  // the console keeps its records at info and above
    sink_levels.push_back(sink->level());
    sink->set_level(std::max(sink->level(), spdlog::level::info));
  }
  const auto logger_level = tree_logger->level();
  tree_logger->sinks().push_back(counting);
  tree_logger->set_level(spdlog::level::trace);
  auto unwatch = [&] {
    tree_logger->set_level(logger_level);
    tree_logger->sinks().pop_back();
    for (std::size_t i = 0; i < sink_levels.size(); ++i) tree_logger->sinks()[i]->set_level(sink_levels[i]);
  };
  const Lsn counter_lsn = pc().load(1)->cache_infos[0].lsn;

  constexpr int kWriters = 4, kKeys = 1600, kRounds = 3;
  auto key = [](int i) { return "key/" + std::to_string(10000 + i); };
  auto value = [&](int i, int round) { return key(i) + "@" + std::to_string(round); };
  // Each key has one writer (i % kWriters) and ends present when i % 5 == 0.
  auto stays = [](int i) { return i % 5 == 0; };

  std::atomic<int> writers_left{kWriters};
  std::atomic<std::size_t> peak_leaves{0}, pager_sweeps{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = w; i < kKeys; i += kWriters) {
          auto r = tree_insert_bytes(tree(), key(i), key_bytes(value(i, round)));
          ASSERT_TRUE(r.ok()) << r.error().to_string();
        }
        if (w == 0) {
          EpochGuard g = pin();
          peak_leaves = std::max(peak_leaves.load(), leaf_count(*tree().state(), g));
        }
        for (int i = w; i < kKeys; i += kWriters) {
          if (round + 1 == kRounds && stays(i)) continue;
          auto r = tree_remove(tree(), sp(key(i)));
          ASSERT_TRUE(r.ok()) << r.error().to_string();
          ASSERT_TRUE(r->has_value()) << key(i);
          EXPECT_EQ(str(**r), value(i, round));
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  // With this few pages most cache shards hold one page and evict nothing, so a pager adds the
  // pressure of a bigger tree: it pages every tree page out in turn, as the cache would.
  threads.emplace_back([&] {
    while (writers_left.load() > 0) {
      {
        EpochGuard g = pin();
        const PageId end = pc().max_pid();
        for (PageId pid = 2; pid < end; ++pid) pc().page_out({pid}, g);
      }
      ++pager_sweeps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&, reader] {
      int i = reader;
      while (writers_left.load() > 0) {
        i = (i + 7) % kKeys;
        auto v = tree_get(tree(), key(i));
        ASSERT_TRUE(v.ok()) << v.error().to_string();
        if (v->has_value()) {
          const std::string got = str(**v);
          ASSERT_TRUE(got.starts_with(key(i) + "@")) << got;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  auto expect_final = [&](const Tree& t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kKeys; ++i) {
      auto v = tree_get(t, key(i));
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      if (stays(i)) {
        ASSERT_TRUE(v->has_value()) << key(i);
        EXPECT_EQ(str(**v), value(i, kRounds - 1));
        expected.push_back(key(i));
      } else {
        EXPECT_FALSE(v->has_value()) << key(i);
      }
    }
    EpochGuard g = pin();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(leaf_keys_in_order(*t.state(), g), expected);
  };
  expect_final(tree());
  unwatch();
  EXPECT_GT(counting->count(0), 0u) << "no merge";
  EXPECT_NE(pc().load(1)->cache_infos[0].lsn, counter_lsn) << "no page was relocated";
  EXPECT_GT(pager_sweeps.load(), 0u);
  {
    // The walks of the reads above merged what the removals emptied. How far below the peak the
    // tree ends depends on where the concurrent splits cut the leaves (a leaf left with enough
    // keys is not a candidate), so only the shrinking itself is certain.
    EpochGuard g = pin();
    EXPECT_LT(leaf_count(*tree().state(), g), peak_leaves.load());
  }
  db_.reset();
  auto again = open_when_free(config);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  db_.emplace(std::move(*again));
  expect_final(tree());
}
