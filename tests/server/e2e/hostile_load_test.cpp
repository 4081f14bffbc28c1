// Cheap attacks of one hostile client against the real server, each of which
// once took the server down, froze it or emptied it: answers pinned in memory
// by clients that never read, a room list larger than the output bound,
// floods of requests that reach everyone or the disk, and unfinished messages
// on many connections. The server stays up, the attacker is paced or dropped,
// and an innocent user is served meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string Frame(uint8_t code, uint8_t sub, std::string_view text) {
  return std::string{static_cast<char>(code), static_cast<char>(sub)} + std::string(text) + kMessageEnd;
}

std::string Repeat(const std::string& frame, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += frame;
  return all;
}

// The innocent user asks who it is and gets the answer.
void ExpectServed(TestClient& innocent, std::string_view nickname) {
  innocent.Send(MsgWhois, 0, nickname);
  const auto answer = innocent.WaitFor(MsgWhois);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->text.starts_with(std::string(nickname) + "\x01")) << *answer;
}

// How many of the clients the server has closed, waiting up to the time for
// at least the wanted number. The clients read nothing: the state of their
// side of the connection tells.
int CountClosed(std::vector<std::unique_ptr<TestClient>>& clients, int wanted,
                std::chrono::milliseconds time) {
  int count = 0;
  for (auto waited = 0ms; waited <= time; waited += 100ms) {
    count = 0;
    for (const auto& c : clients)
      if (c->ClosedWithoutReading(0ms)) ++count;
    if (count >= wanted) break;
    ::usleep(100000);
  }
  return count;
}

// Clients that never log in ask for the server information hundreds of times
// and never read: each answer carries the welcome text and the room list
// (whose topics are cut when stored). What they pin is bounded per connection
// as it is queued, and all together by the output budget.
TEST(HostileLoad, HelloFloodsFromClientsThatNeverReadArePacedThenDropped) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nOutput budget MiB=4\r\n");
  std::string welcome;
  while (welcome.size() < 100000) welcome += std::string(70, 'w') + "\r\n";
  server.WriteFile("welcome.txt", welcome);
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient owner(server.port()), innocent(server.port());
  ASSERT_TRUE(owner.Login("owner"));
  ASSERT_TRUE(innocent.Login("innocent"));
  for (int i = 0; i < 5; ++i) {
    const std::string room = "Topic" + std::to_string(i);
    owner.Send(MsgJoinRoom, 0, room);
    owner.Send(MsgRoomSettings, 0x08, room + "\x01" + std::string(52000, 't') + "\x01\x01\x01\x01");
  }
  ExpectServed(owner, "owner");

  std::vector<std::unique_ptr<TestClient>> attackers;
  const std::string flood = Repeat(Frame(MsgHello, 0, ""), 300);
  for (int i = 0; i < 20; ++i) {
    attackers.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(attackers.back()->Connect(server.port(), "127.0.0.1", 4096));
    attackers.back()->SendRaw(flood);
  }
  ExpectServed(innocent, "innocent");
  // Every attacker passes its own bound or the budget and is dropped.
  EXPECT_EQ(CountClosed(attackers, 20, 60s), 20);
  ExpectServed(innocent, "innocent");
  ExpectServed(owner, "owner");
  EXPECT_NE(server.output().find("Over the memory budget"), std::string::npos) << server.output();
}

// A room list larger than the output bound reaches a client that reads it,
// with the user list behind it.
TEST(HostileLoad, ARoomListLargerThanTheOutputBoundReachesAReader) {
  ServerProcess server;
  // One user makes all the rooms: the limit of rooms per user is off.
  server.WriteIni("", "[Limits]\r\nPacing=0\r\nRooms per user=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient owner(server.port());
  ASSERT_TRUE(owner.Login("owner"));
  constexpr int kRooms = 1100;
  for (int batch = 0; batch < kRooms / 100; ++batch) {
    std::string requests;
    for (int i = batch * 100; i < (batch + 1) * 100; ++i) {
      const std::string room = "Room" + std::to_string(i);
      requests += Frame(MsgJoinRoom, 0, room);
      requests +=
          Frame(MsgRoomSettings, 0x08, room + "\x01" + std::string(kMaxTopic, 'x') + "\x01\x01\x01\x01");
    }
    owner.SendRaw(requests);
    ExpectServed(owner, "owner");
  }
  TestClient reader(server.port());
  ASSERT_TRUE(reader.Login("reader"));
  reader.Send(MsgHello, 0);
  const auto rooms = reader.WaitFor(MsgServerInfo, InfoRooms, 20s);
  ASSERT_TRUE(rooms);
  EXPECT_GT(rooms->text.size(), std::size_t{1} << 20);
  EXPECT_EQ(std::count(rooms->text.begin(), rooms->text.end(), kItemEnd), kRooms);
  const auto users = reader.Next();
  EXPECT_EQ(users.code, MsgServerInfo);
  EXPECT_EQ(users.sub, InfoUsers);
}

// A member of many rooms with long topics closes: each room it leaves is news
// to every online user, more in one moment than the soft output bound. Readers
// that keep up take it in and stay; each room's news is its latest state.
TEST(HostileLoad, OneMemberOfManyRoomsClosingDropsNobodyWhoReads) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nPacing=0\r\nRooms per user=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient leaver(server.port()), stayer(server.port());
  ASSERT_TRUE(leaver.Login("leaver"));
  ASSERT_TRUE(stayer.Login("stayer"));
  constexpr int kRooms = 1100;
  for (int batch = 0; batch < kRooms / 100; ++batch) {
    std::string made, joined;
    for (int i = batch * 100; i < (batch + 1) * 100; ++i) {
      const std::string room = "Room" + std::to_string(i);
      made += Frame(MsgJoinRoom, 0, room) +
              Frame(MsgRoomSettings, 0x08, room + "\x01" + std::string(kMaxTopic, 'x') + "\x01\x01\x01\x01");
      joined += Frame(MsgJoinRoom, 0, room);
    }
    leaver.SendRaw(made);
    ExpectServed(leaver, "leaver");
    stayer.SendRaw(joined);
    ExpectServed(stayer, "stayer");
  }
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(std::make_unique<TestClient>(server.port()));
    ASSERT_TRUE(readers.back()->Login("reader" + std::to_string(i)));
  }
  leaver.Close();
  for (auto& reader : readers) {
    int described = 0;
    for (int i = 0; i < kRooms + 50; ++i) {
      const auto news = reader->Receive(20s);
      ASSERT_TRUE(news) << "after " << described << " room descriptions";
      if (news->code == MsgRoomList && news->sub == SubListed) ++described;
      if (news->code == MsgUserList && news->sub == SubUnlisted && news->text == "leaver") break;
    }
    EXPECT_EQ(described, kRooms);
    ExpectServed(*reader, "reader0");
  }
}

// Unfinished messages on many connections: each buffer stays within its
// bound, and over the input budget the connections holding the most go.
TEST(HostileLoad, UnfinishedMessagesOnManyConnectionsAreBoundedByTheInputBudget) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nInput budget MiB=1\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient innocent(server.port());
  ASSERT_TRUE(innocent.Login("innocent"));
  innocent.SendRaw(std::string("\x17\x00half of a whois", 16));  // a little unfinished input of its own

  std::vector<std::unique_ptr<TestClient>> attackers;
  const std::string unfinished(60000, 'u');
  for (int i = 0; i < 30; ++i) {
    attackers.push_back(std::make_unique<TestClient>(server.port()));
    // Those dropped already refuse the bytes; that is fine.
    ::send(attackers.back()->fd(), unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
  }
  // 30 buffers of 64 KiB are 1.9 MiB: at least 14 must go for the rest to fit.
  EXPECT_GE(CountClosed(attackers, 14, 10s), 14);
  innocent.SendRaw(std::string(1, kMessageEnd));
  const auto answer = innocent.WaitFor(MsgWhois);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, ResNoSuchUser);  // "half of a whois" is nobody
  EXPECT_NE(server.output().find("Over the memory budget"), std::string::npos) << server.output();
}

// Floods of requests that cost the server most (answers for everyone, records
// on disk) are paced: the innocent user is served while the flood is still
// being worked off, and the attacker gets every answer, in order.
TEST(HostileLoad, FloodsOfCostlyRequestsArePacedWithNothingLostOrReordered) {
  struct Flood {
    const char* what;
    int count;
    std::function<std::string(int)> request;
    std::function<bool(const Message&)> isAnswer;
  };
  const Flood floods[] = {
      {"renames", 24, [](int i) { return Frame(MsgLogin, 0, "renamer" + std::to_string(i) + "\x01"); },
       [](const Message& m) { return m.code == MsgLogin && m.result == ResOk; }},
      {"registrations", 12,
       [](int i) {
         return Frame(MsgAccount, SubRegister,
                      "reg" + std::to_string(i) +
                          "\x01"
                          "1\x01\x01\x01\x01"
                          "0");
       },
       [](const Message& m) { return m.code == MsgAccount && m.result == ResOk; }},
      {"room settings to everyone", 60,
       [](int) { return Frame(MsgRoomSettings, 0, "Stage\x01\x01\x01\x01\x01"); },
       [](const Message& m) { return m.code == MsgRoomEvent && m.sub == EvtSettings; }},
      {"server information", 24, [](int) { return Frame(MsgHello, 0, ""); },
       [](const Message& m) { return m.code == MsgServerInfo && m.sub == InfoUsers; }},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.what);
    ServerProcess server;
    server.WriteIni();
    ASSERT_TRUE(server.Start()) << server.output();
    TestClient attacker(server.port()), innocent(server.port());
    ASSERT_TRUE(attacker.Login("attacker"));
    ASSERT_TRUE(innocent.Login("innocent"));
    attacker.Send(MsgJoinRoom, 0, "Stage");
    ASSERT_TRUE(attacker.WaitFor(MsgJoinRoom));
    ExpectServed(attacker, "attacker");

    std::string all;
    for (int i = 0; i < flood.count; ++i) all += flood.request(i);
    attacker.SendRaw(all);
    ExpectServed(innocent, "innocent");
    int answered = 0;
    while (auto m = attacker.Receive(0ms)) answered += flood.isAnswer(*m);
    EXPECT_LT(answered, flood.count);  // still being worked off when the innocent was served
    while (answered < flood.count) {
      const auto m = attacker.Receive(10s);
      if (!m) break;
      answered += flood.isAnswer(*m);
      if (flood.isAnswer(*m) && std::string(flood.what) == "renames") {
        EXPECT_EQ(m->text, "") << "answer " << answered;
      }
    }
    EXPECT_EQ(answered, flood.count);
    if (std::string(flood.what) == "registrations") {
      EXPECT_EQ(server.ReadFile("KORU3SRV.UDB").size(), flood.count * kUserRecordSize);
    }
    if (std::string(flood.what) == "renames")
      ExpectServed(attacker, "renamer" + std::to_string(flood.count - 1));
  }
}

}  // namespace
}  // namespace koru::test
