// The transport over real TCP: greeting, framing, bounds on hostile clients.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    server.WriteIni();
    ASSERT_TRUE(server.Start()) << server.output();
  }
  ServerProcess server;
};

TEST_F(Transport, GreetsWithTheVersionAndAnswersLoginRequestsBeforeLogin) {
  TestClient client(server.port());
  EXPECT_EQ(client.Next(), (Message{MsgHello, 0, 0, "3.263"}));
  client.Send(MsgJoinRoom, 7, "Lobby");
  EXPECT_EQ(client.Next(), (Message{MsgJoinRoom, 0, ResNotLoggedIn, ""}));
  client.Send(MsgWhois, 0, "x");
  EXPECT_EQ(client.Next(), (Message{MsgWhois, 0, ResNotLoggedIn, ""}));
}

TEST_F(Transport, CutsMessagesAtTheEndByteWhateverTheSegments) {
  TestClient client(server.port());
  client.Next();
  // Two requests in one segment, then an empty message between two end bytes.
  client.SendRaw(std::string("\x10\x00x\x1F\x11\x00y\x1F\x1F", 9));
  EXPECT_EQ(client.Next(), (Message{MsgKick, 0, ResNotLoggedIn, ""}));
  EXPECT_EQ(client.Next(), (Message{MsgLeaveRoom, 0, ResNotLoggedIn, ""}));
  EXPECT_TRUE(client.Quiet());
  // One request over several segments; the bytes after the last end byte wait.
  client.SendRaw(std::string("\x17", 1));
  EXPECT_TRUE(client.Quiet(100ms));
  client.SendRaw(std::string("\x00na", 3));
  EXPECT_TRUE(client.Quiet(100ms));
  client.SendRaw(std::string("me\x1F\x18", 4));
  EXPECT_EQ(client.Next(), (Message{MsgWhois, 0, ResNotLoggedIn, ""}));
  client.SendRaw(std::string("\x00\x1F", 2));
  EXPECT_EQ(client.Next(), (Message{MsgPrivate, 0, ResNotLoggedIn, ""}));
}

TEST_F(Transport, DropsAClientThatNeverEndsItsMessageAndServesTheOthers) {
  TestClient flood(server.port());
  TestClient other(server.port());
  flood.Next();
  other.Next();
  const std::string chunk(64 * 1024, 'a');
  bool dropped = false;
  for (int i = 0; i < 32 && !dropped; ++i) {  // at most 2 MB
    dropped = ::send(flood.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
  }
  EXPECT_TRUE(flood.ClosedByServer());
  other.Send(MsgHello, 0);
  EXPECT_EQ(other.Next().code, MsgServerInfo);
}

TEST_F(Transport, AClientThatNeverReadsIsDroppedWithoutHoldingUpTheOthers) {
  TestClient silent;
  ASSERT_TRUE(silent.Connect(server.port(), "127.0.0.1", 4096));
  ASSERT_TRUE(silent.Login("silent"));
  TestClient talker(server.port());
  ASSERT_TRUE(talker.Login("talker"));
  silent.Send(MsgJoinRoom, 0, "Hall");
  talker.Send(MsgJoinRoom, 0, "Hall");
  ASSERT_TRUE(talker.WaitFor(MsgJoinRoom));

  // The silent member stops reading while the talker keeps talking and reading:
  // every room text is queued for the silent one too, until it passes the bound.
  const std::string text = "Hall\x01" + std::string(900, 'x');
  bool silentLeft = false;
  int delivered = 0;
  for (int burst = 0; burst < 400 && !silentLeft; ++burst) {
    for (int i = 0; i < 50; ++i) talker.Send(MsgRoomText, 0, text);
    while (auto m = talker.Receive(burst % 10 == 9 ? 50ms : 0ms)) {
      if (m->code == MsgRoomEvent && m->sub == EvtRoomText) ++delivered;
      if (m->code == MsgRoomEvent && m->sub == EvtLeft && m->text.find("silent") != std::string::npos)
        silentLeft = true;
    }
  }
  EXPECT_TRUE(silentLeft);
  EXPECT_GT(delivered, 0);
  talker.Send(MsgHello, 0);
  EXPECT_TRUE(talker.WaitFor(MsgServerInfo, InfoUsers));
}

}  // namespace
}  // namespace koru::test
