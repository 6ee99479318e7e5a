// The freshness filter behind `get_node_registry`, as the command replies with it.
#include <gtest/gtest.h>

#include <limits>

#include "tovanka/node_ops.hpp"

namespace app_test {
using tovanka::purge_stale_nodes;
}

TEST(PurgeStaleNodes, KeepsOnlyFreshEntries) {
  constexpr std::int64_t now = 1'700'000'000'000;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t ts;
    std::int64_t now;
    bool kept;
  } cases[] = {
      {now, now, true},
      {now - 299'999, now, true},
      {now - 300'000, now, false},  // exactly five minutes old
      {0, now, false},              // offline mark
      {now + 60'000, now, true},    // a peer's clock ahead of ours
      {kMax, now, true},            // far future: negative age
      {kMin, now, true},            // the difference wraps around to a negative age
      {kMax, kMin, true},           // INT64_MIN - INT64_MAX wraps to an age of 1 ms
  };
  for (const auto& c : cases) {
    tovanka::NodeMap nodes{{"n", {"brantover-01", "A", c.ts}}};
    auto live = tovanka::purge_stale_nodes(nodes, c.now);
    EXPECT_EQ(live.size(), c.kept ? 1u : 0u) << "ts " << c.ts << " now " << c.now;
  }
  tovanka::NodeMap mixed{
      {"a", {"brantover-01", "A", now - 1}}, {"b", {"brantover-02", "B", 0}},
      {"c", {"brantover-03", "C", now - 400'000}}, {"d", {"brantover-04", "D", now}}};
  auto live = tovanka::purge_stale_nodes(mixed, now);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_TRUE(live.count("a") && live.count("d"));
  EXPECT_EQ(live["d"].operator_, "D");
}
