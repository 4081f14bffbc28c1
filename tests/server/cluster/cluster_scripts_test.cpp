// The heartbeat's claim on the next snapshot: one node at a time writes one,
// and the claim lasts the spacing, or the share times what the last snapshot
// held its writer's loop when that is longer (a large chat's snapshots take
// a bounded part of a loop).
#include "cluster_scripts.h"

#include <gtest/gtest.h>

#include <string>

#include "cluster_fixture.h"
#include "cluster_join.h"

namespace koru::test {
namespace {

struct Case {
  const char* what;
  const char* held;  // what the stored snapshot held its writer's loop, in ms; nullptr: not stored
  long long least, most;
};

TEST(ClusterScripts, TheSnapshotClaimLastsTheSpacingOrTheShareOfTheLastHold) {
  const Case cases[] = {
      {"a small chat's snapshot", "2", 4000, 5000},
      {"a large chat's snapshot", "300", 25000, 30000},
      {"a snapshot stored without its hold", nullptr, 4000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RedisProcess redis;
    ASSERT_TRUE(redis.Start());
    RedisTexts(redis, {"XADD", cluster::kLogStream, "*", "k", "x"});
    std::vector<std::string> snapshot = {"HSET", cluster::kSnapshotKey, "id", "0-1", "at", "0", "digest",
                                         "d"};
    if (c.held) snapshot.insert(snapshot.end(), {"held", c.held});
    RedisTexts(redis, snapshot);
    const auto heartbeat = [&](const std::string& member) {
      return RedisTexts(redis, {"EVAL", cluster::kHeartbeatScript, "6", cluster::kAliveKey,
                                cluster::kLogStream, cluster::kPositionsKey, cluster::kSnapshotKey,
                                cluster::kTrimmedKey, cluster::kSnapshotClaimKey, member, "2000", "46000.5",
                                "0-1", "10000", "30000", "5000", "100"});
    };
    // The first node is told to write one (the snapshot is older than the log);
    // the next is not while the claim lasts.
    EXPECT_EQ(heartbeat("a/1.1"), (std::vector<std::string>{"ok", "d"}));
    EXPECT_EQ(RedisTexts(redis, {"GET", cluster::kSnapshotClaimKey}), std::vector<std::string>{"a/1.1"});
    const long long lasts = RedisNumber(redis, {"PTTL", cluster::kSnapshotClaimKey});
    EXPECT_GT(lasts, c.least);
    EXPECT_LE(lasts, c.most);
    EXPECT_EQ(heartbeat("b/1.1"), (std::vector<std::string>{"ok", "d"}));
    EXPECT_EQ(RedisTexts(redis, {"GET", cluster::kSnapshotClaimKey}), std::vector<std::string>{"a/1.1"});
  }
}

}  // namespace
}  // namespace koru::test
