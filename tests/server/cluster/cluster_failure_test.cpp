// What a cluster does when one of its parts fails: a node started again at
// once after a kill, a node stopped in order, a node that finds no Redis at
// its start, a node cut off while the others trimmed the log, and a node
// killed while the others write snapshots.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cluster_fixture.h"
#include "wire.h"

namespace koru::test {
namespace {

// Its earlier run's users are gone before the new run serves anybody, so that
// they may log in again at once under the same nicknames (on a single server
// a restart leaves nobody online).
TEST(ClusterFailure, ANodeStartedAgainAtOnceAfterAKillFreesItsEarlierUsersNicknames) {
  Cluster cluster(2);
  auto alice = Connect(cluster.port(0), 2);
  auto bob = Connect(cluster.port(1), 3);
  ASSERT_TRUE(alice->Login("alice") && bob->Login("bob"));
  ASSERT_EQ(alice->WaitFor(MsgUserList, SubListed)->text, Fields({"bob", "000000", "0"}));

  ASSERT_EQ(cluster.nodes[1]->Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(cluster.nodes[1]->Start()) << cluster.nodes[1]->output();
  auto again = Connect(cluster.port(1), 3);
  EXPECT_TRUE(again->Login("bob")) << cluster.nodes[1]->output();
  // alice hears of the old bob's leave, then of the new one.
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubUnlisted), (Message{MsgUserList, SubUnlisted, ResOk, "bob"}));
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubListed)->text, Fields({"bob", "000000", "0"}));
  EXPECT_EQ(Items(Overview(cluster.port(0)).first), UserItems({"alice", "bob"}));
}

// The node's own entry says it is gone (no other node had to find its
// deadline passed), and its users are told the server shuts down.
TEST(ClusterFailure, ANodeStoppedInOrderSaysGoodbyeAndLogsItselfGone) {
  Cluster cluster(2);
  auto alice = Connect(cluster.port(0), 2);
  auto bob = Connect(cluster.port(1), 3);
  ASSERT_TRUE(alice->Login("alice") && bob->Login("bob"));

  ASSERT_EQ(cluster.nodes[1]->Stop(SIGTERM), 0) << cluster.nodes[1]->output();
  EXPECT_EQ(bob->WaitFor(MsgDisconnect), (Message{MsgDisconnect, 0, ResShutdown, ""}));
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubUnlisted), (Message{MsgUserList, SubUnlisted, ResOk, "bob"}));
  // Entries as id, then field and value pairs: a "gone" whose maker is the member gone.
  const auto log = RedisTexts(cluster.redis, {"XRANGE", "koru:log", "-", "+"});
  int ownLeaves = 0;
  for (std::size_t i = 0; i + 11 < log.size(); ++i) {
    if (log[i] == "k" && log[i + 1] == "g" && log[i + 2] == "m" && log[i + 10] == "d" &&
        log[i + 3] == log[i + 11] && log[i + 3].starts_with("b/"))
      ++ownLeaves;
  }
  EXPECT_EQ(ownLeaves, 1);
  EXPECT_EQ(Items(Overview(cluster.port(0)).first), UserItems({"alice"}));
}

TEST(ClusterFailure, ANodeWithoutRedisAtItsStartStopsWithTheLineThatSaysWhy) {
  ServerProcess node;
  const uint16_t nobody = FreeLoopbackPort();
  node.WriteIni("", "[Cluster]\r\nRedis=127.0.0.1:" + std::to_string(nobody) + "\r\nNode=a\r\n");
  EXPECT_EQ(node.RunToExit(), 1) << node.output();
  EXPECT_NE(node.output().find("FATAL ERROR: The cluster's Redis at 127.0.0.1:" + std::to_string(nobody) +
                               " could not be used"),
            std::string::npos)
      << node.output();
}

// Frozen (SIGSTOP) while the others count it gone, write a snapshot and trim
// the log past what it applied: once it runs again it cannot catch up, so it
// stops with its line and exit code 1; started again, it joins from the
// snapshot and knows the chat as the others do.
TEST(ClusterFailure, ANodeCutOffWhileTheOthersTrimmedStopsAndJoinsAgainFromTheSnapshot) {
  Cluster cluster(2, "[Limits]\r\nPacing=0\r\n");
  auto alice = Connect(cluster.port(0), 2);
  auto bob = Connect(cluster.port(1), 3);
  ASSERT_TRUE(alice->Login("alice") && bob->Login("bob"));
  ServerProcess& b = *cluster.nodes[1];

  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubUnlisted, 8s), (Message{MsgUserList, SubUnlisted, ResOk, "bob"}));
  JoinRoom(*alice, "Noise");
  constexpr long long kEntries = 12000;
  Chatter(*alice, "Noise", kEntries);
  const bool trimmed = LogTrimmedBelow(cluster.redis, kEntries / 2);
  ::kill(b.pid(), SIGCONT);
  ASSERT_TRUE(trimmed) << RedisNumber(cluster.redis, {"XLEN", "koru:log"});

  EXPECT_EQ(b.WaitExit(10s), 1) << b.output();
  EXPECT_NE(b.output().find("FATAL ERROR: Cluster: the cluster's log no longer holds the entries after"),
            std::string::npos)
      << b.output();
  ASSERT_TRUE(b.Start()) << b.output();
  EXPECT_NE(b.output().find("from the snapshot"), std::string::npos) << b.output();
  auto again = Connect(b.port(), 3);
  EXPECT_TRUE(again->Login("bob"));
  EXPECT_EQ(Overview(b.port()), Overview(cluster.port(0)));
}

// The others go on writing snapshots and trimming the log behind them: the
// killed node's position holds nothing back, and it joins again from a snapshot.
TEST(ClusterFailure, ANodeKilledWhileTheOthersWriteSnapshotsHoldsNothingBack) {
  Cluster cluster(3, "[Limits]\r\nPacing=0\r\n");
  auto [alice, bob, carol] = OneUserOnEachNode(cluster);
  ASSERT_TRUE(alice && bob && carol);
  JoinRoom(*alice, "Noise");
  constexpr long long kEntries = 12000;
  Chatter(*alice, "Noise", kEntries / 2);
  ASSERT_EQ(cluster.nodes[2]->Stop(SIGKILL), 128 + SIGKILL);
  Chatter(*alice, "Noise", kEntries);
  EXPECT_TRUE(LogTrimmedBelow(cluster.redis, kEntries / 2))
      << RedisNumber(cluster.redis, {"XLEN", "koru:log"});
  EXPECT_EQ(Items(Overview(cluster.port(0)).first), UserItems({"alice", "bob"}));

  ASSERT_TRUE(cluster.nodes[2]->Start()) << cluster.nodes[2]->output();
  EXPECT_NE(cluster.nodes[2]->output().find("from the snapshot"), std::string::npos)
      << cluster.nodes[2]->output();
  const auto overview = Overview(cluster.port(2));
  EXPECT_EQ(Items(overview.first), UserItems({"alice", "bob"}));
  EXPECT_EQ(overview, Overview(cluster.port(1)));
}

}  // namespace
}  // namespace koru::test
