// A client that never reads and sends requests whose answers echo long texts
// back into its own queue: the answer that passes the bound closes the
// connection while the request's handler is still reading the request. The
// close waits for the end of the loop turn, so the handler never reads freed
// memory (the sanitizer build ends the server if it does), and what the others
// were sent, the text and the leave, reaches them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

struct Case {
  const char* what;
  uint8_t code;
  std::string (*text)(const std::string& payload);
  uint8_t seen;  // the code the addressee receives
};

TEST(ClosedByOwnAnswer, TheHandlerFinishesAndTheOthersAreServed) {
  const Case cases[] = {
      {"private message", MsgPrivate, [](const std::string& p) { return "bob\x01" + p; }, MsgPersonal},
      {"address note", MsgAddressNote, [](const std::string& p) { return "bob\x01" + p; }, MsgPersonal},
      {"room text", MsgRoomText, [](const std::string& p) { return "Hall\x01" + p; }, MsgRoomEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    server.WriteIni("", "[Limits]\r\nPacing=0\r\n");
    ASSERT_TRUE(server.Start()) << server.output();
    TestClient bob(server.port());
    ASSERT_TRUE(bob.Login("bob"));
    TestClient attacker;
    ASSERT_TRUE(attacker.Connect(server.port(), "127.0.0.1", 4096));
    ASSERT_TRUE(attacker.Login("mallory"));
    if (c.code == MsgRoomText) {
      attacker.Send(MsgJoinRoom, 0, "Hall");
      bob.Send(MsgJoinRoom, 0, "Hall");
      ASSERT_TRUE(bob.WaitFor(MsgRoomEvent, EvtJoined));
    }
    // Far more than the output bound and the kernel's buffers together.
    const std::string payload(60000, 'x');
    int received = 0;
    for (int i = 0; i < 200; ++i) {
      attacker.Send(c.code, 0, c.text(payload));
      // bob reads along, so that only the attacker's own queue grows
      while (bob.Receive(i < 199 ? 0ms : 1s)) ++received;
    }
    EXPECT_TRUE(attacker.ClosedByServer(10s));
    EXPECT_GT(received, 0);
    // The others are told that the attacker left, and the server serves on.
    const auto left = bob.WaitFor(MsgUserList, SubUnlisted, 10s);
    ASSERT_TRUE(left) << server.output();
    EXPECT_EQ(left->text, "mallory");
    TestClient newcomer(server.port());
    EXPECT_TRUE(newcomer.Login("newcomer")) << server.output();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.output();
  }
}

}  // namespace
}  // namespace koru::test
