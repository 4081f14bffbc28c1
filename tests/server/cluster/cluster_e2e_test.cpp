// Several real koru3srv nodes serving one chat through a redis-server of the
// test's own: what users on different nodes see of each other, the race for
// one nickname, a node killed and started again, and Redis paused or restarted.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cluster_fixture.h"
#include "wire.h"

namespace koru::test {
namespace {

constexpr std::string_view kAbc = "-937220471";  // digest of the password "abc"

TEST(Cluster, UsersOfThreeNodesChatModerateAndSeeOneUserList) {
  Cluster cluster(3);
  auto [alice, bob, carol] = OneUserOnEachNode(cluster);
  ASSERT_TRUE(alice && bob && carol);
  // Everyone hears of the later logins, whichever node they came in by.
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubListed)->text, Fields({"bob", "000000", "0"}));
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubListed)->text, Fields({"carol", "000000", "0"}));
  EXPECT_EQ(bob->WaitFor(MsgUserList, SubListed)->text, Fields({"carol", "000000", "0"}));

  JoinRoom(*alice, "Lobby");  // created: alice owns it
  JoinRoom(*bob, "Lobby");
  JoinRoom(*carol, "Lobby");
  alice->Send(MsgRoomText, 0, "Lobby\x01hello from a");
  for (TestClient* member : {bob.get(), carol.get()})
    EXPECT_EQ(member->WaitFor(MsgRoomEvent, EvtRoomText),
              RoomEvent(EvtRoomText, 0, "Lobby", "alice", "000000", "hello from a"));

  // A whisper from node b to node c, and its echo.
  bob->Send(MsgPrivate, 0, "carol\x01psst");
  EXPECT_EQ(bob->WaitFor(MsgPrivate), (Message{MsgPrivate, 0, ResOk, Fields({"carol", "000000", "psst"})}));
  EXPECT_EQ(carol->WaitFor(MsgPersonal), (Message{MsgPersonal, PersonalPrivate, ResOk,
                                                  std::string(1, '\0') + Fields({"bob", "000000", "psst"})}));

  // The owner on node a kicks, then bans, the user on node c.
  alice->Send(MsgKick, 0,
              "Lobby\x01"
              "carol");
  for (TestClient* member : {alice.get(), bob.get(), carol.get()})
    EXPECT_EQ(member->WaitFor(MsgRoomEvent, EvtKick),
              RoomEvent(EvtKick, 0, "Lobby", "alice", "000000", "carol"));
  alice->Send(MsgBan, SubSet,
              "Lobby\x01"
              "carol");
  for (TestClient* member : {alice.get(), bob.get()})
    EXPECT_EQ(member->WaitFor(MsgRoomEvent, EvtBan),
              RoomEvent(EvtBan, '1', "Lobby", "alice", "000000", "carol"));
  carol->Send(MsgJoinRoom, 0, "Lobby");
  const auto refused = carol->WaitFor(MsgJoinRoom);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, ResAddressRefused);

  // Every node tells a newcomer the same users and rooms.
  const auto first = Overview(cluster.port(0));
  EXPECT_EQ(Items(first.first), UserItems({"alice", "bob", "carol"}));
  EXPECT_NE(first.second.find("Lobby"), std::string::npos) << first.second;
  for (int node : {1, 2}) EXPECT_EQ(Overview(cluster.port(node)), first) << "node " << node;
}

TEST(Cluster, ARaceForOneNicknameHasOneWinnerOnEveryNode) {
  Cluster cluster(3);
  constexpr int kRacers = 100;
  std::vector<std::unique_ptr<TestClient>> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.push_back(std::make_unique<TestClient>(cluster.port(i % 3)));
    ASSERT_EQ(racers.back()->Next().code, MsgHello);
  }
  for (auto& racer : racers) racer->Send(MsgLogin, 0, Fields({"Racer", ""}));
  int won = 0, inUse = 0;
  for (auto& racer : racers) {
    const auto reply = racer->WaitFor(MsgLogin, std::nullopt, 15s);
    ASSERT_TRUE(reply);
    won += reply->result == ResOk;
    inUse += reply->result == ResNicknameInUse;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(inUse, kRacers - 1);
  const auto first = Overview(cluster.port(0));
  EXPECT_EQ(Items(first.first), UserItems({"Racer"}));
  for (int node : {1, 2}) EXPECT_EQ(Overview(cluster.port(node)).first, first.first) << "node " << node;
}

TEST(Cluster, AKilledNodesUsersLeaveWithinFiveSecondsAndTheNodeRejoins) {
  Cluster cluster(3);
  auto [alice, bob, carol] = OneUserOnEachNode(cluster);
  ASSERT_TRUE(alice && bob && carol);
  JoinRoom(*alice, "Lobby");
  JoinRoom(*carol, "Lobby");
  ASSERT_TRUE(alice->WaitFor(MsgRoomEvent, EvtJoined));

  // Mid-traffic: node c dies while its user talks.
  for (int i = 0; i < 20; ++i) carol->Send(MsgRoomText, 0, "Lobby\x01line " + std::to_string(i));
  ASSERT_EQ(cluster.nodes[2]->Stop(SIGKILL), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  for (TestClient* other : {alice.get(), bob.get()})
    EXPECT_EQ(other->WaitFor(MsgUserList, SubUnlisted, 6s),
              (Message{MsgUserList, SubUnlisted, ResOk, "carol"}));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);

  // Started again, it knows the chat as it is now.
  ASSERT_TRUE(cluster.nodes[2]->Start()) << cluster.nodes[2]->output();
  auto dave = Connect(cluster.port(2), 5);
  ASSERT_TRUE(dave->Login("dave"));
  EXPECT_EQ(alice->WaitFor(MsgUserList, SubListed)->text, Fields({"dave", "000000", "0"}));
  const auto seen = Overview(cluster.port(2));
  EXPECT_EQ(Items(seen.first), UserItems({"alice", "bob", "dave"}));
  EXPECT_EQ(seen, Overview(cluster.port(0)));
  JoinRoom(*dave, "Lobby");
  alice->Send(MsgRoomText, 0, "Lobby\x01welcome back");
  EXPECT_EQ(dave->WaitFor(MsgRoomEvent, EvtRoomText),
            RoomEvent(EvtRoomText, 0, "Lobby", "alice", "000000", "welcome back"));
}

// Redis out of reach for a while: the nodes close their users with the
// shutdown notice and refuse new ones, then serve again; nothing acknowledged is lost.
struct Outage {
  const char* name;
  void (*interrupt)(RedisProcess&);
  void (*resume)(RedisProcess&);
};

class ClusterWithoutRedis : public testing::TestWithParam<Outage> {};

// Tries a new connection every half second, at most 30 times, until the node greets it.
bool ServesAgain(uint16_t port) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    TestClient client(port);
    const auto greeting = client.Receive();
    if (greeting && greeting->code == MsgHello) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

TEST_P(ClusterWithoutRedis, ClosesUsersRefusesNewOnesAndComesBackWithNothingLost) {
  Cluster cluster(2);
  auto alice = Connect(cluster.port(0), 2);
  ASSERT_TRUE(alice->Login("alice"));
  alice->Send(MsgAccount, SubRegister, Fields({"alice", kAbc, "one", "two", "three", "0"}));
  EXPECT_EQ(alice->WaitFor(MsgAccount), (Message{MsgAccount, SubRegister, ResOk, ""}));
  auto bob = Connect(cluster.port(1), 3);
  ASSERT_TRUE(bob->Login("bob"));

  GetParam().interrupt(cluster.redis);
  for (TestClient* user : {alice.get(), bob.get()}) {
    EXPECT_EQ(user->WaitFor(MsgDisconnect, std::nullopt, 6s), (Message{MsgDisconnect, 0, ResShutdown, ""}));
    EXPECT_TRUE(user->ClosedByServer());
  }
  {
    TestClient refused(cluster.port(1));
    EXPECT_EQ(refused.Next(), (Message{MsgDisconnect, 0, ResShutdown, ""}));
  }
  GetParam().resume(cluster.redis);

  // Within a bounded time both nodes serve again, and node b knows alice's account.
  for (int node : {0, 1}) EXPECT_TRUE(ServesAgain(cluster.port(node))) << "node " << node;
  TestClient again(cluster.port(1));
  ASSERT_TRUE(again.Login("alice", kAbc));
  EXPECT_EQ(Items(Overview(cluster.port(0)).first), UserItems({"alice"}));
}

TEST(Cluster, ANodeJoinsFromASnapshotOfALongRunAndTheLogStaysShort) {
  Cluster cluster(2, "[Limits]\r\nPacing=0\r\n");
  auto alice = Connect(cluster.port(0), 2);
  auto bob = Connect(cluster.port(1), 3);
  ASSERT_TRUE(alice->Login("alice") && bob->Login("bob"));
  JoinRoom(*alice, "Lobby");
  JoinRoom(*bob, "Lobby");
  alice->Send(MsgRoomSettings, SettingTopic, Fields({"Lobby", "the topic of the day", "", "", "", ""}));
  ASSERT_TRUE(bob->WaitFor(MsgRoomEvent, EvtSettings));
  bob->Send(MsgAway, SubSet, "back soon");
  ASSERT_TRUE(alice->WaitFor(MsgRoomEvent, EvtAway));
  JoinRoom(*alice, "Noise");  // alice alone: her texts reach only her

  // Far more entries than call for a snapshot: one is written, and the log is
  // trimmed behind it and the nodes' positions.
  constexpr long long kEntries = 12000;
  Chatter(*alice, "Noise", kEntries);
  ASSERT_TRUE(LogTrimmedBelow(cluster.redis, kEntries / 2))
      << RedisNumber(cluster.redis, {"XLEN", "koru:log"});
  EXPECT_EQ(RedisNumber(cluster.redis, {"EXISTS", "koru:seed"}), 0);  // the snapshot stands in for it

  // A new node has only the snapshot and the entries after it, and knows the chat as the others do.
  ServerProcess& third = cluster.AddNode();
  EXPECT_TRUE(third.WaitForOutput("from the snapshot")) << third.output();
  const auto overview = Overview(third.port());
  EXPECT_EQ(overview, Overview(cluster.port(0)));
  EXPECT_EQ(Items(overview.first), (std::set<std::string>{Fields({"alice", "000000", "0"}),
                                                          Fields({"bob", "000000", "4"})}));  // bob away
  EXPECT_NE(overview.second.find("the topic of the day"), std::string::npos) << overview.second;
  const std::string whois = Whois(third.port(), "bob");
  EXPECT_NE(whois.find("back soon"), std::string::npos) << whois;
  EXPECT_EQ(whois, Whois(cluster.port(0), "bob"));
  auto carol = Connect(third.port(), 4);
  ASSERT_TRUE(carol->Login("carol"));
  JoinRoom(*carol, "Lobby");
  alice->Send(MsgRoomText, 0, "Lobby\x01hello carol");
  EXPECT_EQ(carol->WaitFor(MsgRoomEvent, EvtRoomText),
            RoomEvent(EvtRoomText, 0, "Lobby", "alice", "000000", "hello carol"));

  // The log stays bounded however long the chat runs.
  Chatter(*alice, "Noise", kEntries);
  EXPECT_TRUE(LogTrimmedBelow(cluster.redis, kEntries / 2))
      << RedisNumber(cluster.redis, {"XLEN", "koru:log"});
}

INSTANTIATE_TEST_SUITE_P(
    Outages, ClusterWithoutRedis,
    testing::Values(Outage{"PausedTenSeconds", [](RedisProcess& r) { r.Signal(SIGSTOP); },
                           [](RedisProcess& r) {
                             std::this_thread::sleep_for(4s);  // ten seconds with the waits above
                             r.Signal(SIGCONT);
                           }},
                    Outage{"RestartedFromItsFiles", [](RedisProcess& r) { EXPECT_EQ(r.Stop(SIGTERM), 0); },
                           [](RedisProcess& r) { EXPECT_TRUE(r.Start()); }}),
    [](const testing::TestParamInfo<Outage>& info) { return info.param.name; });

}  // namespace
}  // namespace koru::test
