// A client that never reads, and requests whose answers fill its queue with
// long texts: its own requests echoed back to it, or notes another user sends
// it. The send that passes the bound closes the connection while a handler is
// still reading its request. The close waits for the end of the loop turn, so
// the handler never reads freed memory (the sanitizer build ends the server if
// it does), and what the others were sent, the text and the leave, reaches them.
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
  bool stuckSends;  // the client that reads nothing sends the requests (else bob sends them to it)
};

TEST(ClosedByOwnAnswer, TheHandlerFinishesAndTheOthersAreServed) {
  const Case cases[] = {
      {"private message", MsgPrivate, [](const std::string& p) { return "bob\x01" + p; }, true},
      {"room text", MsgRoomText, [](const std::string& p) { return "Hall\x01" + p; }, true},
      {"address note", MsgAddressNote, [](const std::string& p) { return "mallory\x01" + p; }, false},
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
    // Far more than the hard output bound and the kernel's buffers together;
    // the attacker's sends fail once the server has closed it.
    const std::string payload(60000, 'x');
    int received = 0;
    bool left = false;
    const auto take = [&](std::chrono::milliseconds wait) {
      while (const auto m = bob.Receive(wait)) {
        if (m->code == MsgPersonal || m->code == MsgRoomEvent) ++received;
        left = left || (m->code == MsgUserList && m->sub == SubUnlisted && m->text == "mallory");
        wait = 0ms;
      }
    };
    for (int i = 0; i < 400; ++i) {
      const std::string frame =
          std::string{static_cast<char>(c.code), 0} + c.text(payload) + static_cast<char>(kMessageEnd);
      const int sender = c.stuckSends ? attacker.fd() : bob.fd();
      if (::send(sender, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        break;
      take(0ms);  // bob reads along, so that only the attacker's own queue grows
    }
    // Read, its queue would drain: it must go as the client that reads nothing it is.
    // bob reads on meanwhile: requests still on their way to being handled (a
    // cluster node's are in the log) reach him now, and he is no slow reader.
    bool closed = false;
    for (int i = 0; i < 150 && !closed; ++i) {
      take(100ms);
      closed = attacker.ClosedWithoutReading(0ms);
    }
    EXPECT_TRUE(closed);
    // The others got the texts and are told that the attacker left.
    for (int i = 0; i < 50 && !left; ++i) take(200ms);
    if (c.stuckSends) {
      EXPECT_GT(received, 0);
    }
    EXPECT_TRUE(left) << server.output() << server.LogText();
    TestClient newcomer(server.port());
    EXPECT_TRUE(newcomer.Login("newcomer")) << server.output();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.output();
  }
}

}  // namespace
}  // namespace koru::test
