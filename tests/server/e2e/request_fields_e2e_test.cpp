// Every request of the protocol with its fields absent, empty, and far longer
// than any field may be, against the real server of this build (under the
// sanitizers in make test, where undefined behaviour ends the process): the
// server answers as it does, and serves on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

struct RequestKind {
  uint8_t code;
  std::vector<uint8_t> subs;
  int fields;  // the fields the request reads
};

const RequestKind kKinds[] = {
    {MsgJoinRoom, {0}, 1},
    {MsgInvite, {0}, 2},
    {MsgAddressNote, {0}, 2},
    {MsgRoomText, {0, SubOperatorText}, 2},
    {MsgRoomSettings, {0, 0xF8}, 6},
    {MsgRoomInfo, {0}, 1},
    {MsgAccount, {SubRegister, SubReadProfile, SubChangeProfile, SubDeleteAccount}, 6},
    {MsgHello, {0}, 0},
    {MsgHidden, {SubToggle, SubSet, SubClear}, 0},
    {MsgRoomRights, {RightsRequestRevoke, RightsRequestOperator, RightsRequestOwner}, 2},
    {MsgAway, {SubToggle, SubSet, SubClear}, 1},
    {MsgKick, {0}, 2},
    {MsgLeaveRoom, {0}, 1},
    {MsgColour, {0}, 1},
    {MsgMute, {SubSet, SubClear}, 2},
    {MsgBan, {SubSet, SubClear}, 2},
    {MsgKickUser, {0}, 2},
    {MsgWhois, {0}, 1},
    {MsgPrivate, {0}, 2},
    {MsgLogin, {0}, 2},
};

// The texts tried for a request of that many fields: none at all, 1 to n
// empty fields, the first fields plain and the rest absent, and each field
// far over any bound with the others plain.
std::vector<std::string> Texts(int fields) {
  std::vector<std::string> texts{""};
  std::string empty, leading = "1";
  for (int i = 1; i <= fields; ++i) {
    texts.push_back(empty);
    empty += kFieldSeparator;
    texts.push_back(leading);
    leading += std::string(1, kFieldSeparator) + "1";
  }
  for (int at = 0; at < fields; ++at) {
    std::string text;
    for (int i = 0; i < fields; ++i) {
      if (i > 0) text += kFieldSeparator;
      text += i == at ? std::string(i + 1 == fields ? 60000 : 2000, 'z') : std::string("Hall");
    }
    texts.push_back(text);
  }
  return texts;
}

// A user of its own, in the room the requests name (its owner when the room
// was empty).
std::unique_ptr<TestClient> Requester(uint16_t port, int serial) {
  auto client = std::make_unique<TestClient>(port);
  EXPECT_TRUE(client->Login("u" + std::to_string(serial)));
  client->Send(MsgJoinRoom, 0, "Hall");
  EXPECT_TRUE(client->WaitFor(MsgRoomEvent, EvtJoined));
  return client;
}

TEST(RequestFieldsEndToEnd, AbsentEmptyAndOversizeFieldsAreAnsweredAndTheServerServesOn) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nPacing=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient witness(server.port());
  ASSERT_TRUE(witness.Login("witness"));
  int serial = 0;

  for (const RequestKind& kind : kKinds) {
    for (const uint8_t sub : kind.subs) {
      for (const std::string& text : Texts(kind.fields)) {
        SCOPED_TRACE("code " + std::to_string(kind.code) + " sub " + std::to_string(sub) + ", " +
                     std::to_string(text.size()) + " bytes");
        // A fresh user each time: some of these end its connection or rename it.
        const auto client = Requester(server.port(), ++serial);
        client->Send(kind.code, sub, text);
        // The witness is still served, so the server did not stop on the request.
        witness.Send(MsgWhois, 0, "witness");
        const auto answer = witness.WaitFor(MsgWhois);
        ASSERT_TRUE(answer) << server.output();
      }
    }
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.output();
}

}  // namespace
}  // namespace koru::test
