/*
 * Checks a page cache that keeps each page as a record of log positions plus, when loaded, its
 * folded content. A sorted map plays the tree node and one key assignment plays the link, so
 * expected content can be written out directly. The fixture owns a scratch store and a cache
 * started on it; calling its start helper again closes that cache and recovers a new one from the
 * same store. Tests pin an epoch, allocate a page, and feed the view each write returns into the
 * next write, since a stale view loses. Fault hooks are process-wide and break or interleave I/O
 * at a chosen point, so tests remove them before checking results.
 */
#include "pagecache/cache.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <thread>

#include "log_fixture.hpp"
#include "meta_tree.hpp"

using namespace vesk;
using namespace vesk::testing;

// Stand-ins for the tree's node and link: a sorted map and one key set in it.
namespace fake {

struct Node {
  std::map<std::string, std::string> kv;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Link {
  std::string key, value;
};

// Must agree byte for byte with what put_str writes: a varint length, then the raw characters. A
// three-letter string counts as the varint for 3 plus 3.
inline std::size_t str_size(const std::string& s) { return varint_serialized_size(s.size()) + s.size(); }
// The span is taken by reference and moved past what was written, so successive calls lay strings
// back to back. The caller must have provided at least str_size(s) bytes.
inline void put_str(const std::string& s, Dest& out) {
  serialize_varint(s.size(), out);
  std::memcpy(out.data(), s.data(), s.size());
  out = out.subspan(s.size());
}
// Reads what put_str wrote and moves the cursor on, so calls can be chained to read neighbouring
// strings.
inline Result<std::string> get_str(Cursor& in) {
  auto n = deserialize_varint(in);
  if (!n) return std::move(n).error();
  // The length comes from stored bytes, so it is compared with what is left before the string is
  // built. Without this a damaged length would read past the end of the item.
  if (in.size() < *n) return Error::corruption();
  std::string s(reinterpret_cast<const char*>(in.data()), *n);
  in = in.subspan(*n);
  return s;
}

// Entry count first, then each key and value, in step with serialize_node; the two must change
// together.
inline std::uint64_t node_serialized_size(const Node& n) {
  std::uint64_t s = varint_serialized_size(n.kv.size());
  for (auto& [k, v] : n.kv) s += str_size(k) + str_size(v);
  return s;
}
// The map iterates in key order, so equal nodes always serialize to the same bytes.
inline void serialize_node(const Node& n, Dest& out) {
  serialize_varint(n.kv.size(), out);
  for (auto& [k, v] : n.kv) {
    put_str(k, out);
    put_str(v, out);
  }
}
inline std::uint64_t link_serialized_size(const Link& l) { return str_size(l.key) + str_size(l.value); }
inline void serialize_link(const Link& l, Dest& out) {
  put_str(l.key, out);
  put_str(l.value, out);
}

// The policy the cache is instantiated with: how to fold a link into a node, how to decode both
// from log bytes, and how to make the first pages of a tree.
struct Items {
  using Node = fake::Node;
  using Link = fake::Link;
  // Assignment overwrites an existing key, so links must be applied oldest first. A base a=1
  // followed by links b=2, c=3 and a=4 folds to a=4, b=2, c=3.
  static void apply(Node& n, const Link& l) { n.kv[l.key] = l.value; }
  // Any string that fails to decode ends the whole decode with its error, so a count larger than
  // the entries present cannot yield a partial node.
  static Result<Node> decode_node(std::span<const std::uint8_t> b) {
    Cursor in(b);
    auto count = deserialize_varint(in);
    if (!count) return std::move(count).error();
    Node n;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto k = get_str(in);
      if (!k) return std::move(k).error();
      auto v = get_str(in);
      if (!v) return std::move(v).error();
      n.kv[*k] = *v;
    }
    return n;
  }
  static Result<Link> decode_link(std::span<const std::uint8_t> b) {
    Cursor in(b);
    auto k = get_str(in);
    if (!k) return std::move(k).error();
    auto v = get_str(in);
    if (!v) return std::move(v).error();
    return Link{*k, *v};
  }
  static std::string node_debug(const Node& n) { return std::to_string(n.kv.size()) + " keys"; }
  static std::string link_debug(const Link& l) { return l.key + "=" + l.value; }
  static Node empty_leaf() { return Node{}; }
  // The child's id is kept as decimal text in the root's single entry, which lets the tree test
  // see that root 3 points at leaf 2.
  static Node new_root(PageId child) { return Node{{{"", std::to_string(child)}}}; }
};

}  // namespace fake

namespace {

using PC = PageCache<fake::Items>;
using Update = PC::Update;

fake::Node node_of(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  return fake::Node{std::map<std::string, std::string>(kv)};
}

// Gives each test its own store and at most one running cache on it. The helpers for allocating,
// reading and linking insist on success; tests that expect a refusal or an error call the cache
// directly.
class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(1024); }
  // The cache goes first because it was started from the store's configuration. The epoch
  // collection between the two resets lets work deferred by the cache run while the store still
  // exists.
  void TearDown() override {
    pc_.reset();
    brantover::epoch::collect();
    store_.reset();
  }
  // The first call opens a new store; a later call in the same test acts as a restart. The old
  // cache is released before the new one opens the store, so references obtained from an earlier
  // call must not be used afterwards.
  PC& start() {
    pc_.reset();
    brantover::epoch::collect();
    auto pc = PC::start(store_->cfg());
    EXPECT_TRUE(pc.ok()) << pc.error().debug();
    pc_ = std::move(*pc);
    return *pc_;
  }
  // A tree page holding `node`.
  std::pair<PageId, PC::PageView> allocate(const fake::Node& node, const EpochGuard& g) {
    auto r = pc_->allocate(Update{node}, g);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    return *r;
  }
  // Demands both layers of the result: the read did not fail, and the page exists. An absent or
  // freed page is a success without a value, which this helper reports as a test failure.
  PC::PageView must_get(PageId pid, const EpochGuard& g) {
    auto r = pc_->get(pid, g);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    EXPECT_TRUE(r->has_value());
    return **r;
  }
  // Returns the view of the page after the link. Callers chain it into the next call, because the
  // view they passed in now carries an outdated version.
  PC::PageView link(PageId pid, PC::PageView view, std::string k, std::string v, const EpochGuard& g) {
    auto r = pc_->link(pid, view, fake::Link{std::move(k), std::move(v)}, g);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    EXPECT_TRUE(r->installed);
    return r->view;
  }

  // Declared before the cache pointer, so member destruction also drops the cache ahead of the
  // store.
  std::optional<ScratchStore> store_;
  std::shared_ptr<PC> pc_;
};

// Both reserved-page messages are compared in full, so a change of wording in the cache has to be
// repeated here.
const char* const kReservedRead =
    "you are not able to iterate over the first couple pages, which are reserved for storing "
    "metadata and monotonic ID generator info";
const char* const kReservedFree =
    "you are not able to free the first couple pages, which are allocated for system internal "
    "purposes";

}  // namespace

TEST_F(PageCacheTest, NewStoreCreatesTheSystemPagesAndReopenFindsThem) {
  {
    PC& pc = start();
    EXPECT_FALSE(pc.opened_existing());
    EXPECT_EQ(pc.idgen(), 0u);
    EXPECT_EQ(pc.idgen_persists(), 0u);
    // The value is the next fresh id, not the highest one in use: pages 0 and 1 exist, and the
    // first allocation returns 2.
    EXPECT_EQ(pc.max_pid(), 2u);
    auto g = pin();
    auto meta = pc.get_meta(g);
    ASSERT_TRUE(meta.ok());
    EXPECT_TRUE(meta->read->update->as_meta().inner.empty());
    auto counter = pc.get_idgen(g);
    ASSERT_TRUE(counter.ok());
    EXPECT_EQ(counter->second, 0u);
    EXPECT_EQ(meta->read->cache_infos.size(), 1u);
    EXPECT_EQ(meta->read->cache_infos[0].ts, 1u);
    // The META page is written to the log before the counter page, so its log position is the
    // lower one.
    EXPECT_LT(meta->read->cache_infos[0].lsn, counter->first.read->cache_infos[0].lsn);
  }
  PC& again = start();
  EXPECT_TRUE(again.opened_existing());
  // The stored counter is still 0, and an open skips two persist intervals of 1000000 ahead: 0 + 2
  // * 1000000. Ids handed out but not recorded before the close are thereby not repeated.
  EXPECT_EQ(again.idgen(), 2000000u);
  EXPECT_EQ(again.idgen_persists(), 0u);
  EXPECT_EQ(again.max_pid(), 2u);
}

TEST_F(PageCacheTest, ReservedAndAbsentPages) {
  PC& pc = start();
  auto g = pin();
  for (PageId pid : {PageId{0}, PageId{1}, BATCH_MANIFEST_PID}) {
    auto r = pc.get(pid, g);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<Error::Unsupported>().text, kReservedRead);
    // The empty view shows that the id is refused before the view matters.
    auto f = pc.free(pid, PC::PageView{}, g);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().as<Error::Unsupported>().text, kReservedFree);
  }
  // An id that was not allocated is not an error: the read succeeds and has no value.
  auto never = pc.get(77, g);
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->has_value());
  // page_out leaves the system pages and unknown ids alone.
  pc.page_out({0, 1, BATCH_MANIFEST_PID, 77}, g);
  EXPECT_TRUE(pc.load(0)->update.has_value());
  EXPECT_TRUE(pc.load(1)->update.has_value());
}

TEST_F(PageCacheTest, PagedOutPageIsRebuiltFromItsBaseAndLinks) {
  PC& pc = start();
  PageId pid;
  std::vector<CacheInfo> infos;
  {
    auto g = pin();
    auto [p, view] = allocate(node_of({{"a", "1"}}), g);
    pid = p;
    EXPECT_EQ(pid, 2u);
    view = link(pid, view, "b", "2", g);
    view = link(pid, view, "c", "3", g);
    view = link(pid, view, "a", "4", g);
    infos = view->cache_infos;
    ASSERT_EQ(infos.size(), 4u);
    // A new page starts at version 1 and each link adds one, so the base and three links carry 1,
    // 2, 3 and 4.
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(infos[i].ts, i + 1);
    pc.page_out({pid}, g);
    EXPECT_FALSE(pc.load(pid)->update.has_value());
    auto back = must_get(pid, g);
    EXPECT_EQ(back.as_node(), node_of({{"a", "4"}, {"b", "2"}, {"c", "3"}}));
    // Paging out drops the content but keeps the list of log positions, and the rebuild leaves
    // that list as it was, versions included.
    EXPECT_EQ(back->cache_infos, infos);
  }
  // And after a restart, from the recovered log: every tree page starts paged out.
  PC& again = start();
  auto g = pin();
  EXPECT_FALSE(again.load(pid)->update.has_value());
  auto back = must_get(pid, g);
  EXPECT_EQ(back.as_node(), node_of({{"a", "4"}, {"b", "2"}, {"c", "3"}}));
  ASSERT_EQ(back->cache_infos.size(), 4u);
  // Log positions come back from the log unchanged, while versions restart at 0, so a version has
  // meaning only within one run of the cache.
  EXPECT_EQ(back->cache_infos[3].lsn, infos[3].lsn);
  EXPECT_EQ(back->cache_infos[3].ts, 0u);  // rebuilt at start
}

TEST_F(PageCacheTest, TenthLinkBecomesAReplacement) {
  PC& pc = start();
  auto g = pin();
  auto [pid, view] = allocate(node_of({}), g);
  // One base plus nine links gives ten log positions, the longest chain reached here. The next
  // link is where the cache changes its behaviour.
  for (int i = 0; i < 9; ++i) view = link(pid, view, "k" + std::to_string(i), "v", g);
  ASSERT_EQ(view->cache_infos.size(), 10u);
  const std::uint64_t last_ts = view->cache_infos.back().ts;
  view = link(pid, view, "k9", "v", g);
  ASSERT_EQ(view->cache_infos.size(), 1u);
  // Folding counts as one ordinary write: the base had version 1, the nine links reached 10, and
  // the replacement gets 11.
  EXPECT_EQ(view->cache_infos[0].ts, last_ts + 1);
  EXPECT_EQ(view.as_node().kv.size(), 10u);
  // The log received a whole node: it reads back without any link.
  pc.page_out({pid}, g);
  EXPECT_EQ(must_get(pid, g).as_node().kv.size(), 10u);
}

// The first link moves the page to version 2, so each later write made with the version 1 view is
// refused. A refusal is a successful result that carries the current view and returns the caller's
// item, which allows a retry without rebuilding it.
TEST_F(PageCacheTest, StaleWritesLoseAndHandTheItemBack) {
  PC& pc = start();
  auto g = pin();
  auto [pid, view] = allocate(node_of({{"a", "1"}}), g);
  auto winner = link(pid, view, "b", "2", g);
  auto lost = pc.link(pid, view, fake::Link{"c", "3"}, g);
  ASSERT_TRUE(lost.ok());
  EXPECT_FALSE(lost->installed);
  // Compares record addresses, not content: the loser is given the very record the winner
  // installed.
  EXPECT_EQ(lost->view.read, winner.read);
  EXPECT_EQ(lost->handed_back->key, "c");

  auto replaced = pc.replace(pid, view, node_of({}), g);
  ASSERT_TRUE(replaced.ok());
  EXPECT_FALSE(replaced->installed);
  EXPECT_EQ(replaced->handed_back, node_of({}));

  auto refused = pc.free(pid, view, g);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->freed);
  EXPECT_EQ(refused->current->read, winner.read);

  // A page-out keeps the version, so a write from the view before it retries by itself.
  pc.page_out({pid}, g);
  auto after_move = pc.link(pid, winner, fake::Link{"d", "4"}, g);
  ASSERT_TRUE(after_move.ok());
  EXPECT_TRUE(after_move->installed);
  // The winner's view has version 2 and paging out leaves it there, so the link lands as version 3
  // although the record was swapped in between.
  EXPECT_EQ(after_move->view->cache_infos.back().ts, 3u);
}

// Follows ids 2 to 5 through a free of 3 and 5 and back into use.
TEST_F(PageCacheTest, FreedIdsComeBackLargestFirstOnceReadersAreGone) {
  PC& pc = start();
  std::vector<PageId> ids;
  {
    auto g = pin();
    for (int i = 0; i < 4; ++i) ids.push_back(allocate(node_of({}), g).first);
  }
  EXPECT_EQ(ids, (std::vector<PageId>{2, 3, 4, 5}));
  {
    auto g = pin();
    for (PageId p : {PageId{3}, PageId{5}}) {
      // A fresh view is read for each id because a free, like the other writes, is conditional on
      // the page's current version.
      auto f = pc.free(p, must_get(p, g), g);
      ASSERT_TRUE(f.ok());
      EXPECT_TRUE(f->freed);
    }
    auto gone = pc.get(3, g);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    // Still pinned: the ids are not listed yet.
    EXPECT_EQ(allocate(node_of({}), g).first, 6u);
  }
  // One collection may not be enough to run the deferred listing of freed ids, so it is retried,
  // but at most four times so that a listing that does not happen fails the test rather than
  // hanging it.
  for (int i = 0; i < 4 && pc.free_pids()->size() < 2; ++i) brantover::epoch::collect();
  ASSERT_EQ(pc.free_pids()->size(), 2u);
  auto g = pin();
  // The free list is used before the counter and gives out its largest id first: 5, then 3. With
  // the list empty the counter, left at 7 by the earlier allocation of 6, supplies the next id.
  EXPECT_EQ(allocate(node_of({}), g).first, 5u);
  EXPECT_EQ(allocate(node_of({}), g).first, 3u);
  EXPECT_EQ(allocate(node_of({}), g).first, 7u);
  EXPECT_EQ(pc.max_pid(), 8u);
}

TEST_F(PageCacheTest, FreedPagesSurviveARestart) {
  {
    PC& pc = start();
    auto g = pin();
    allocate(node_of({}), g);
    auto [pid, view] = allocate(node_of({{"x", "y"}}), g);
    ASSERT_EQ(pid, 3u);
    ASSERT_TRUE(pc.free(pid, view, g)->freed);
  }
  PC& pc = start();
  // No epoch collection is needed here, unlike after a free in a running cache: recovery puts the
  // id on the list itself.
  ASSERT_EQ(pc.free_pids()->size(), 1u);
  auto g = pin();
  EXPECT_TRUE(pc.load(3)->update->is_free());
  EXPECT_EQ(pc.load(3)->cache_infos[0].log_size, 32u);
  EXPECT_EQ(allocate(node_of({}), g).first, 3u);
}

// Walks one name through its life: absent, 7, 9, absent. The expected root is compared with the
// stored one, with nullopt meaning no entry, and on a mismatch nothing changes and the actual root
// is returned.
TEST_F(PageCacheTest, MetaRootsSwapConditionally) {
  PC& pc = start();
  auto g = pin();
  const std::string name = "__vesk__default";
  std::span<const std::uint8_t> n(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  auto missing = pc.meta_pid_for_name(n, g);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<Error::CollectionNotFound>());

  auto set = pc.meta_swap_root(n, std::nullopt, 7, g);
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->swapped);
  EXPECT_EQ(*pc.meta_pid_for_name(n, g), 7u);

  auto again = pc.meta_swap_root(n, std::nullopt, 9, g);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->swapped);
  EXPECT_EQ(again->actual, std::optional<PageId>(7));
  auto wrong = pc.meta_swap_root(n, 8, 9, g);
  EXPECT_EQ(wrong->actual, std::optional<PageId>(7));

  auto moved = pc.meta_swap_root(n, 7, 9, g);
  EXPECT_TRUE(moved->swapped);
  // A nullopt new root removes the name, so the lookup after it reports the collection as not
  // found.
  auto removed = pc.meta_swap_root(n, 9, std::nullopt, g);
  EXPECT_TRUE(removed->swapped);
  auto after = pc.meta_pid_for_name(n, g);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().as<Error::CollectionNotFound>().name, IVec::from_slice(n));
}

TEST_F(PageCacheTest, RelocationFoldsLinksAndKeepsTheVersion) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  auto [pid, view] = allocate(node_of({{"a", "1"}}), g);
  for (auto k : {"b", "c", "d"}) view = link(pid, view, k, "x", g);
  // Rounds the item's offset down to the start of its segment. With segments of 1024, an item at
  // 2500 gives 2500 / 1024 * 1024 = 2048.
  const LogOffset seg_off = view->cache_infos[0].pointer.lid() / z * z;
  const std::uint64_t ts = view->cache_infos.back().ts;

  auto clean = pc.clean_step();
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(*clean);  // nothing waits

  // A segment the page has no item in leaves it alone.
  ASSERT_TRUE(pc.rewrite_page(pid, seg_off + 10 * z, g).ok());
  EXPECT_EQ(pc.load(pid)->cache_infos.size(), 4u);

  ASSERT_TRUE(pc.rewrite_page(pid, seg_off, g).ok());
  PC::Page* moved = pc.load(pid);
  ASSERT_EQ(moved->cache_infos.size(), 1u);
  // The folded base takes over the newest version of the old chain, here 4, while its log position
  // is new. Relocation changes where a page lives but not its content, so views taken earlier can
  // still write.
  EXPECT_EQ(moved->cache_infos[0].ts, ts);
  EXPECT_GT(moved->cache_infos[0].lsn, view->cache_infos.back().lsn);
  pc.page_out({pid}, g);
  EXPECT_EQ(must_get(pid, g).as_node(), node_of({{"a", "1"}, {"b", "x"}, {"c", "x"}, {"d", "x"}}));

  // The system pages are relocated as new bases with their content.
  for (PageId sys : {PageId{0}, PageId{1}}) {
    // Copied by value, because the rewrite swaps in a different record and the comparison needs
    // the old position.
    const CacheInfo before = pc.load(sys)->cache_infos[0];
    ASSERT_TRUE(pc.rewrite_page(sys, before.pointer.lid() / z * z, g).ok());
    const CacheInfo after = pc.load(sys)->cache_infos[0];
    EXPECT_GT(after.lsn, before.lsn);
    EXPECT_EQ(after.ts, before.ts);
  }
  EXPECT_TRUE(pc.load(0)->update->as_meta().inner.empty());
}

TEST_F(PageCacheTest, BlobPageIsRelocatedWithoutCopyingTheBlob) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  // The 600-byte value is large enough for the item to go to a blob, which the next assertion
  // confirms before the test relies on it.
  auto [pid, view] = allocate(node_of({{"big", std::string(600, 'q')}}), g);
  ASSERT_TRUE(view->cache_infos[0].pointer.is_blob());
  const CacheInfo before = view->cache_infos[0];
  pc.page_out({pid}, g);

  ASSERT_TRUE(pc.rewrite_page(pid, before.pointer.lid() / z * z, g).ok());
  PC::Page* moved = pc.load(pid);
  ASSERT_EQ(moved->cache_infos.size(), 1u);
  const CacheInfo after = moved->cache_infos[0];
  ASSERT_TRUE(after.pointer.is_blob());
  // The same blob is still named while the log offset differs, so just the log's reference to the
  // blob was written again.
  EXPECT_EQ(after.pointer.blob().second, before.pointer.blob().second);
  EXPECT_NE(after.pointer.lid(), before.pointer.lid());
  EXPECT_EQ(after.ts, before.ts);
  // The move needs no page content, so it does not load a page that was paged out.
  EXPECT_FALSE(moved->update.has_value());  // still paged out
  EXPECT_EQ(must_get(pid, g).as_node().kv.at("big").size(), 600u);
}

TEST_F(PageCacheTest, ConcurrentLinksAllLand) {
  PC& pc = start();
  PageId pid;
  {
    auto g = pin();
    pid = allocate(node_of({}), g).first;
  }
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every attempt takes a new guard and a new view. Retrying with the old view could not
        // succeed, since losing means that the page's version has moved on.
        for (;;) {
          auto g = pin();
          auto view = pc.get(pid, g);
          // A fatal assertion in the lambda leaves this thread's function only; the test body
          // continues to the joins and the count below.
          ASSERT_TRUE(view.ok());
          auto r = pc.link(pid, **view, fake::Link{std::to_string(t) + "/" + std::to_string(i), "v"}, g);
          ASSERT_TRUE(r.ok()) << r.error().debug();
          if (r->installed) break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto g = pin();
  // The keys differ by thread and index, so a lost link would show as fewer than 4 * 25 = 100
  // entries. The second count, after a page-out, checks the same of the items in the log.
  EXPECT_EQ(must_get(pid, g).as_node().kv.size(), static_cast<std::size_t>(kThreads * kEach));
  pc.page_out({pid}, g);
  EXPECT_EQ(must_get(pid, g).as_node().kv.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Drives by hand the three steps a flusher takes: rolling the log buffer, cleaning and syncing.
// The allocation first gives the roll something to write, and the cleaning step returns false
// because no page is waiting.
TEST_F(PageCacheTest, FlusherTargetRollsCleansAndSyncs) {
  start();
  auto target = std::make_shared<PageCacheFlushTarget<fake::Items>>(pc_);
  {
    auto g = pin();
    allocate(node_of({{"k", "v"}}), g);
  }
  auto rolled = target->roll_iobuf();
  ASSERT_TRUE(rolled.ok());
  EXPECT_GT(*rolled, 0u);
  auto cleaned = target->clean_step();
  ASSERT_TRUE(cleaned.ok());
  EXPECT_FALSE(*cleaned);
  EXPECT_TRUE(target->sync_file().ok());
  // The flusher's reference keeps the page cache alive.
  EXPECT_GE(pc_.use_count(), 2);
}

TEST_F(PageCacheTest, LinkAfterARelocationRetriesOnTheMovedRecord) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  auto [pid, view] = allocate(node_of({{"a", "1"}}), g);
  view = link(pid, view, "b", "2", g);
  const std::uint64_t ts = view->cache_infos.back().ts;
  ASSERT_TRUE(pc.rewrite_page(pid, view->cache_infos[0].pointer.lid() / z * z, g).ok());

  // The caller's view predates the relocation; the version is unchanged, so the link lands.
  auto r = pc.link(pid, view, fake::Link{"c", "3"}, g);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->installed);
  const auto& infos = r->view->cache_infos;
  ASSERT_EQ(infos.size(), 2u);
  // The relocated base holds both a and b at version 2, and the link follows it as version 3, so
  // the chain has two items instead of three.
  EXPECT_EQ(infos[0].ts, ts);
  EXPECT_EQ(infos[1].ts, ts + 1);
  EXPECT_EQ(r->view.as_node(), node_of({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// Shows that a replacement also does one unit of segment cleaning, whatever becomes of its own
// swap.
TEST_F(PageCacheTest, EveryReplacementRelocatesOneWaitingPage) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  auto [a, va] = allocate(node_of({{"a", "1"}}), g);
  auto [b, vb] = allocate(node_of({{"b", "1"}}), g);
  auto [c, vc] = allocate(node_of({{"c", "1"}}), g);
  const LogOffset seg_off = va->cache_infos[0].pointer.lid() / z * z;
  // The pages must share a segment, because both are queued below under a single segment offset.
  ASSERT_EQ(vb->cache_infos[0].pointer.lid() / z * z, seg_off);
  const Lsn a_lsn = va->cache_infos[0].lsn, b_lsn = vb->cache_infos[0].lsn;

  // The baseline: with nothing queued, a replacement leaves the other pages where they are. It
  // also makes the first view of c stale, which the losing replacement below depends on.
  auto none_waiting = pc.replace(c, vc, node_of({{"c", "2"}}), g);
  ASSERT_TRUE(none_waiting.ok());
  ASSERT_TRUE(none_waiting->installed);
  EXPECT_EQ(pc.load(a)->cache_infos[0].lsn, a_lsn);

  // Queues the two pages directly, in place of waiting for the log to decide that the segment
  // needs cleaning.
  pc.log().iobufs()->to_clean->add_pids(seg_off, {a, b});
  // Lost or won, a replacement moves exactly one waiting page.
  auto lost = pc.replace(c, vc, node_of({}), g);
  ASSERT_TRUE(lost.ok());
  EXPECT_FALSE(lost->installed);
  EXPECT_NE(pc.load(a)->cache_infos[0].lsn, a_lsn);
  EXPECT_EQ(pc.load(b)->cache_infos[0].lsn, b_lsn);
  // Uses the view returned by the loser, which is the current one, so this attempt wins and moves
  // the second page.
  auto won = pc.replace(c, lost->view, node_of({{"c", "3"}}), g);
  ASSERT_TRUE(won.ok());
  EXPECT_TRUE(won->installed);
  EXPECT_NE(pc.load(b)->cache_infos[0].lsn, b_lsn);
  EXPECT_EQ(pc.load(b)->update->as_node(), node_of({{"b", "1"}}));
}

// A freed page still has a record in the log that must leave a segment being cleaned. It is
// rewritten as free, at a new position and with its version kept, and does not turn back into a
// node.
TEST_F(PageCacheTest, FreedPageIsRelocatedAsAFreeRecord) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  auto [pid, view] = allocate(node_of({{"a", "1"}}), g);
  ASSERT_TRUE(pc.free(pid, view, g)->freed);
  const CacheInfo before = pc.load(pid)->cache_infos[0];
  ASSERT_TRUE(pc.rewrite_page(pid, before.pointer.lid() / z * z, g).ok());
  PC::Page* moved = pc.load(pid);
  EXPECT_TRUE(moved->update->is_free());
  ASSERT_EQ(moved->cache_infos.size(), 1u);
  EXPECT_GT(moved->cache_infos[0].lsn, before.lsn);
  EXPECT_EQ(moved->cache_infos[0].ts, before.ts);
}

TEST_F(PageCacheTest, FailedFirstWriteGivesTheIdBack) {
  PC& pc = start();
  PageId reused;
  {
    auto g = pin();
    auto [pid, view] = allocate(node_of({}), g);
    ASSERT_TRUE(pc.free(pid, view, g)->freed);
    reused = pid;
  }
  for (int i = 0; i < 4 && pc.free_pids()->size() < 1; ++i) brantover::epoch::collect();
  ASSERT_EQ(pc.free_pids()->size(), 1u);

  auto g = pin();
  const Inner& inner = store_->cfg().inner.inner();
  // With the store in its error state the first write of a new page fails, after an id has already
  // been taken for it.
  set_global_error(inner, Error::io(io_error_other(IoErrorKind::Other, "disk gone")));
  // A reused id goes back to the free list, a fresh one back to the counter.
  ASSERT_FALSE(pc.allocate(Update{node_of({})}, g).ok());
  // The id is back at once although this thread is still pinned. No collection is needed as after
  // a free, since no page was installed under it.
  EXPECT_EQ(pc.free_pids()->size(), 1u);
  // Takes the reused id off the list on purpose, so that the next failing allocation has to draw
  // on the counter.
  EXPECT_EQ(pc.free_pids()->take(), std::optional<PageId>(reused));
  ASSERT_FALSE(pc.allocate(Update{node_of({})}, g).ok());
  // The failed allocation drew 3 and returned it, so the next fresh id is 3 again and the later
  // successes get 3 and 4 without a gap.
  EXPECT_EQ(pc.max_pid(), 3u);
  auto read = pc.get(3, g);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
  reset_global_error(inner);
  EXPECT_EQ(allocate(node_of({{"a", "b"}}), g).first, 3u);
  EXPECT_EQ(allocate(node_of({}), g).first, 4u);
  // Written ids stay dense, so the store opens again.
  start();
  auto g2 = pin();
  EXPECT_EQ(must_get(3, g2).as_node(), node_of({{"a", "b"}}));
}

// After each page-out four readers may rebuild the page at once and compete to install the result.
// Whoever wins, each must see the base and five links once.
TEST_F(PageCacheTest, ConcurrentReadersOfAPagedOutPageAgree) {
  PC& pc = start();
  PageId pid;
  {
    auto g = pin();
    auto [p, view] = allocate(node_of({{"a", "1"}}), g);
    pid = p;
    for (int i = 0; i < 5; ++i) view = link(pid, view, "k" + std::to_string(i), "v", g);
  }
  for (int round = 0; round < 10; ++round) {
    {
      auto g = pin();
      pc.page_out({pid}, g);
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        auto g = pin();
        auto r = pc.get(pid, g);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((**r).as_node().kv.size(), 6u);
        // The key count alone would not reveal a link applied twice, because the map absorbs
        // duplicates; the number of log positions would.
        EXPECT_EQ((**r)->cache_infos.size(), 6u);
      });
    }
    for (auto& th : readers) th.join();
  }
}

TEST_F(PageCacheTest, NewTreeCreatesOnceAndConcurrentCreatorsAgree) {
  PC& pc = start();
  const IVec name = IVec::from_slice(std::string_view("__vesk__default"));
  PageId root;
  {
    auto g = pin();
    auto r = new_tree_root(pc, name, g);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    root = *r;
    // The leaf is allocated before the root, and the root points at it.
    EXPECT_EQ(root, 3u);
    EXPECT_EQ(must_get(root, g).as_node().kv.at(""), "2");
    // Opening it again allocates nothing.
    auto again = new_tree_root(pc, name, g);
    EXPECT_EQ(*again, root);
    EXPECT_EQ(pc.max_pid(), 4u);
  }

  // Racing creators of another name all come back with one root; the losers' pages are freed.
  const IVec other = IVec::from_slice(std::string_view("other"));
  constexpr int kThreads = 4;
  std::vector<PageId> roots(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto g = pin();
      auto r = new_tree_root(pc, other, g);
      ASSERT_TRUE(r.ok()) << r.error().debug();
      // Each thread writes its own element of a vector sized beforehand, and the elements are read
      // after the joins, so no lock is needed.
      roots[t] = *r;
    });
  }
  for (auto& th : threads) th.join();
  for (PageId r : roots) EXPECT_EQ(r, roots[0]);
  for (int i = 0; i < 8; ++i) brantover::epoch::collect();
  // Fresh ids used since the first tree, which ended with the counter at 4. One leaf and one root
  // stay in use and the rest must be on the free list: if all four threads allocate both pages,
  // that is 8 ids with 6 free.
  const std::uint64_t allocated = pc.max_pid() - 4;
  EXPECT_EQ(pc.free_pids()->size(), allocated - 2);

  // After a restart both trees are found in the META page.
  start();
  auto g = pin();
  EXPECT_EQ(*new_tree_root(*pc_, name, g), root);
  EXPECT_EQ(*new_tree_root(*pc_, other, g), roots[0]);
}

TEST(TreeRegistry, InsertHandsBackThePreviousTree) {
  TreeRegistry<int> reg;
  // The insert is given the bare map and not the registry, so the lock is taken here by the
  // caller.
  std::unique_lock lk(reg.mu);
  EXPECT_EQ(tree_registry_insert(reg.tenants, IVec::from_slice(std::string_view("a")), 1), std::nullopt);
  EXPECT_EQ(tree_registry_insert(reg.tenants, IVec::from_slice(std::string_view("a")), 2),
            std::optional<int>(1));
  EXPECT_EQ(reg.tenants.at(IVec::from_slice(std::string_view("a"))), 2);
}

// A pull expects a link or a whole node. Ordinary reads report a freed page as absent, so the free
// item is reached by calling pull directly with the position from the page's record.
TEST_F(PageCacheTest, PullOfAFreeItemIsAReportableBug) {
  PC& pc = start();
  auto g = pin();
  auto [pid, view] = allocate(node_of({}), g);
  ASSERT_EQ(pid, 2u);
  ASSERT_TRUE(pc.free(pid, view, g)->freed);
  const CacheInfo freed = pc.load(pid)->cache_infos[0];
  auto r = pc.pull(pid, freed.lsn, freed.pointer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as<Error::ReportableBug>().text, "non-link/replace found in pull of pid 2");
}

namespace {
// Fails every read of "db" that starts at `offset`, counting them.
class FailReadsAt : public IoFaultHook {
 public:
  explicit FailReadsAt(LogOffset offset) : offset_(offset) {}
  // Returning nullopt lets the operation go ahead; a returned fault makes it fail with the given
  // error.
  std::optional<IoFault> check(IoOp op, const File*, const std::filesystem::path&,
                               std::uint64_t offset, std::size_t) override {
    if (op != IoOp::Read || offset != offset_) return std::nullopt;
    ++count;
    return IoFault{Error::io(IoError::from_errno(EIO)), 0};
  }
  std::atomic<int> count{0};

 private:
  LogOffset offset_;
};
}  // namespace

TEST_F(PageCacheTest, FailedPullOfAnUnchangedPageIsNotRepeated) {
  PC& pc = start();
  auto g = pin();
  auto [pid, view] = allocate(node_of({{"a", "1"}}), g);
  view = link(pid, view, "b", "2", g);
  pc.page_out({pid}, g);
  // Aims at the base item, whose position is taken from the view obtained before the page-out.
  auto hook = std::make_shared<FailReadsAt>(view->cache_infos[0].pointer.lid());
  set_io_fault_hook(hook);
  auto r = pc.get(pid, g);
  // Removed before the assertions, so that a failing assertion cannot leave the hook in place for
  // later reads or later tests.
  set_io_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as<Error::Io>().error.os_code(), EIO);
  // The page's record was the same after the failed read as before it, so a second attempt would
  // have no reason to end differently and the error is returned at once.
  EXPECT_EQ(hook->count.load(), 1);
  // Nothing was swapped in; the next read succeeds.
  EXPECT_FALSE(pc.load(pid)->update.has_value());
  EXPECT_EQ(must_get(pid, g).as_node(), node_of({{"a", "1"}, {"b", "2"}}));
}

// A replacement whose own swap was installed has taken effect: the relocation it does for the
// cleaner afterwards may fail, but that is logged and the page it tried to move stays put.
TEST_F(PageCacheTest, InstalledReplacementSucceedsWhenItsRelocationFails) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  auto [a, va] = allocate(node_of({{"a", "1"}}), g);
  auto [b, vb] = allocate(node_of({{"b", "1"}}), g);
  // The cleaning step must read a page that is paged out in order to move it. This is what brings
  // the relocation to the failing read.
  pc.page_out({a}, g);
  const std::vector<CacheInfo> a_infos = pc.load(a)->cache_infos;
  pc.log().iobufs()->to_clean->add_pids(a_infos[0].pointer.lid() / z * z, {a});

  auto hook = std::make_shared<FailReadsAt>(a_infos[0].pointer.lid());
  set_io_fault_hook(hook);
  auto r = pc.replace(b, vb, node_of({{"b", "2"}}), g);
  set_io_fault_hook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_TRUE(r->installed);
  EXPECT_GE(hook->count.load(), 1);  // the relocation did try, and failed
  EXPECT_EQ(must_get(b, g).as_node(), node_of({{"b", "2"}}));
  EXPECT_EQ(pc.load(a)->cache_infos, a_infos);
  EXPECT_EQ(must_get(a, g).as_node(), node_of({{"a", "1"}}));
  // The failed relocation must not be parked as the store's error either, since that would make
  // later writes fail.
  EXPECT_TRUE(global_error_check(store_->cfg().inner.inner()).ok());
}

// After a won swap the write's message is completed even when its accounting failed: a
// cancelled message would leave readers of the page with content the log no longer holds. The
// failure becomes the store's error.
TEST_F(PageCacheTest, WonSwapCompletesItsMessageAndParksALaterFailure) {
  PC& pc = start();
  const Inner& inner = store_->cfg().inner.inner();
  auto g = pin();
  const fake::Node node = node_of({{"k", "v"}});
  // The message kind is the byte at index 4 of the reserved bytes, so it can be watched changing
  // in the log buffer.
  const auto kind_byte = [](const Reservation& r) { return static_cast<MessageKind>(r.bytes()[4]); };

  auto dropped = reserve_node(pc.log(), LogKind::Replace, 5, node);
  ASSERT_TRUE(dropped.ok());
  // Taken before the reservation is moved away, since the bytes are inspected after its destructor
  // has run. They belong to the log's buffer and not to the reservation.
  std::span<const std::uint8_t> dropped_bytes = dropped->bytes();
  { Reservation gone = std::move(*dropped); }
  EXPECT_EQ(static_cast<MessageKind>(dropped_bytes[4]), MessageKind::Canceled);

  auto res = reserve_node(pc.log(), LogKind::Replace, 5, node);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(kind_byte(*res), MessageKind::InlineNode);
  std::span<const std::uint8_t> bytes = res->bytes();
  // The failure is handed in as the accounting result. The call returns it and also parks it as
  // the store's error, yet the message keeps its node kind.
  auto settled = settle_won_swap(std::move(*res), injected_io_error("accounting failed"), inner);
  ASSERT_FALSE(settled.ok());
  EXPECT_NE(settled.error().to_string().find("accounting failed"), std::string::npos);
  EXPECT_EQ(static_cast<MessageKind>(bytes[4]), MessageKind::InlineNode);
  auto parked = global_error_check(inner);
  ASSERT_FALSE(parked.ok());
  EXPECT_NE(parked.error().to_string().find("accounting failed"), std::string::npos);
  reset_global_error(inner);
}

// Data that passed its checksum but is not what the page's record names is reported as
// Corruption at that pointer; the process goes on and the store stays usable.
TEST_F(PageCacheTest, PullOfTheWrongItemIsCorruptionNotAStop) {
  PC& pc = start();
  auto g = pin();
  auto [a, va] = allocate(node_of({{"a", "1"}}), g);
  const PageId b = allocate(node_of({{"b", "1"}}), g).first;
  const CacheInfo a_info = va->cache_infos[0];
  // Page b's record pointing at page a's item: the header names another page.
  auto wrong_pid = pc.pull(b, a_info.lsn, a_info.pointer);
  ASSERT_FALSE(wrong_pid.ok());
  ASSERT_TRUE(wrong_pid.error().is<Error::Corruption>()) << wrong_pid.error().debug();
  EXPECT_EQ(wrong_pid.error().as<Error::Corruption>().at, std::optional<DiskPointer>(a_info.pointer));
  EXPECT_EQ(must_get(a, g).as_node(), node_of({{"a", "1"}}));
}

// Items that pass the log's checksum but do not decode are Corruption at their pointer.
TEST_F(PageCacheTest, UndecodableItemIsCorruption) {
  PC& pc = start();
  auto g = pin();
  // A link whose key length runs past the end of its payload.
  auto res = reserve_link(pc.log(), LogKind::Link, 7, fake::Link{std::string(3, 'x'), ""});
  ASSERT_TRUE(res.ok());
  const Lsn lsn = res->lsn();
  const DiskPointer at = res->pointer();
  // Overwrite the key's length varint (first payload byte) before the checksum is taken.
  std::span<std::uint8_t> raw(const_cast<std::uint8_t*>(res->bytes().data()), res->bytes().size());
  // The payload ends with three key characters and one length byte for the value, which puts the
  // key's length byte five from the end. The altered length exceeds the bytes left, so get_str
  // refuses it.
  raw[raw.size() - 5] = 200;
  ASSERT_TRUE(reservation_complete(std::move(*res)).ok());
  auto r = pc.pull(7, lsn, at);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<Error::Corruption>()) << r.error().debug();
  EXPECT_EQ(r.error().as<Error::Corruption>().at, std::optional<DiskPointer>(at));
}

namespace {
// Pages `pid` out again (an equal record, but a new one) during every read of its item, so that
// every fix-up of the page loses its swap.
class PageOutDuringReads : public IoFaultHook {
 public:
  PageOutDuringReads(PC& pc, PageId pid, LogOffset offset) : pc_(pc), pid_(pid), offset_(offset) {}
  std::optional<IoFault> check(IoOp op, const File*, const std::filesystem::path&,
                               std::uint64_t offset, std::size_t) override {
    if (op != IoOp::Read || offset != offset_) return std::nullopt;
    ++count;
    // Runs inside the reader's own call, so it pins for itself. Replacing the record between the
    // reader's load and its swap is what makes that swap fail.
    auto g = pin();
    pc_.page_out({pid_}, g);
    return std::nullopt;
  }
  std::atomic<std::uint64_t> count{0};

 private:
  // Held by reference, so the hook must be removed before the cache goes away.
  PC& pc_;
  PageId pid_;
  LogOffset offset_;
};
}  // namespace

TEST_F(PageCacheTest, ReadWhoseFixUpsKeepLosingEndsInAnError) {
  PC& pc = start();
  auto g = pin();
  auto [pid, view] = allocate(node_of({{"a", "1"}}), g);
  pc.page_out({pid}, g);
  auto hook = std::make_shared<PageOutDuringReads>(pc, pid, view->cache_infos[0].pointer.lid());
  set_io_fault_hook(hook);
  auto r = pc.get(pid, g);
  set_io_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<Error::ReportableBug>()) << r.error().debug();
  // The page has a base and no links, so each attempt makes one matching read and the count equals
  // the number of attempts. The limit turns an endless retry into an error.
  EXPECT_EQ(hook->count.load(), kMaxFixupAttempts);
  EXPECT_EQ(must_get(pid, g).as_node(), node_of({{"a", "1"}}));
}

namespace {
// Runs `action` once, at the first blob file creation after it is armed.
class OnBlobCreate : public IoFaultHook {
 public:
  explicit OnBlobCreate(std::function<void()> action) : action_(std::move(action)) {}
  std::optional<IoFault> check(IoOp op, const File*, const std::filesystem::path&, std::uint64_t,
                               std::size_t) override {
    // The flag is set before the action runs, so a blob created by the action itself, or by a
    // second attempt of the interrupted operation, does not start it again.
    if (op == IoOp::Create && !done_.exchange(true)) action_();
    return std::nullopt;
  }

 private:
  std::function<void()> action_;
  std::atomic<bool> done_{false};
};
}  // namespace

// A link that lands after a relocation read the page and before it swapped its copy in: the
// relocation's swap loses, it reads the page again, and its final record is one base that holds
// the link's change.
TEST_F(PageCacheTest, LinkBetweenARelocationsReadAndSwapIsKept) {
  PC& pc = start();
  const std::uint64_t z = store_->seg();
  auto g = pin();
  // A base big enough for a blob file, so the relocation's new base is written to one: that is
  // where the link gets in.
  auto [pid, view] = allocate(node_of({{"big", std::string(600, 'q')}}), g);
  view = link(pid, view, "a", "1", g);
  const LogOffset seg_off = view->cache_infos[0].pointer.lid() / z * z;
  const std::uint64_t ts = view->cache_infos.back().ts;

  // Assertions inside the action return from the action alone, so this flag tells the test body
  // that the link really went in.
  bool linked = false;
  set_io_fault_hook(std::make_shared<OnBlobCreate>([&] {
    auto inner = pin();
    auto current = pc.get(pid, inner);
    ASSERT_TRUE(current.ok() && current->has_value());
    auto r = pc.link(pid, **current, fake::Link{"b", "2"}, inner);
    ASSERT_TRUE(r.ok() && r->installed);
    linked = true;
  }));
  auto moved = pc.rewrite_page(pid, seg_off, g);
  set_io_fault_hook(nullptr);
  ASSERT_TRUE(moved.ok()) << moved.error().debug();
  ASSERT_TRUE(linked);

  PC::Page* rec = pc.load(pid);
  ASSERT_EQ(rec->cache_infos.size(), 1u);
  // The page stood at version 2, the link made it 3, and the second pass of the relocation folds
  // all three items into one base that keeps 3.
  EXPECT_EQ(rec->cache_infos[0].ts, ts + 1);  // the link's version, kept by the relocation
  const fake::Node want = node_of({{"big", std::string(600, 'q')}, {"a", "1"}, {"b", "2"}});
  EXPECT_EQ(rec->update->as_node(), want);
  pc.page_out({pid}, g);
  EXPECT_EQ(must_get(pid, g).as_node(), want);
  // And so after a restart.
  start();
  auto g2 = pin();
  EXPECT_EQ(must_get(pid, g2).as_node(), want);
}

// The generator starts two persist intervals past a stored counter, and its persisted mark is
// the counter rounded down to an interval; a relocated counter page keeps its value.
TEST_F(PageCacheTest, StoredCounterSetsTheIdGeneratorAtOpen) {
  {
    PC& pc = start();
    auto g = pin();
    auto counter = pc.get_idgen(g);
    ASSERT_TRUE(counter.ok());
    // Overwrites the counter page directly, which avoids generating millions of ids to reach the
    // value.
    auto written = pc.cas_page(1, counter->first, Update{UpdateCounter{2500000}}, false, g);
    ASSERT_TRUE(written.ok() && written->installed);
  }
  PC& pc = start();
  EXPECT_TRUE(pc.opened_existing());
  // 2500000 + 2 * 1000000 = 4500000, while the persisted mark is 2500000 / 1000000 * 1000000 =
  // 2000000.
  EXPECT_EQ(pc.idgen(), 4500000u);
  EXPECT_EQ(pc.idgen_persists(), 2000000u);
  {
    auto g = pin();
    const CacheInfo at = pc.load(1)->cache_infos[0];
    ASSERT_TRUE(pc.rewrite_page(1, at.pointer.lid() / store_->seg() * store_->seg(), g).ok());
    EXPECT_EQ(pc.get_idgen(g)->second, 2500000u);
  }
  PC& again = start();
  // The same figures as at the previous open: opening does not store the advanced value, and the
  // relocated page still holds 2500000.
  EXPECT_EQ(again.idgen(), 4500000u);
  EXPECT_EQ(again.idgen_persists(), 2000000u);
}
