// Every request handled while its own connection, or the connection of the
// user it addresses, is closed by the first thing the handler sends it (a
// client that does not read, whose queue passes its bound). The close waits
// for the end of the turn: the handler finishes, the others get what they
// were promised, and the clean-up leaves the server consistent.
#include <gtest/gtest.h>

#include <string>

#include "engine_harness.h"
#include "room.h"
#include "wire.h"

namespace koru::test {
namespace {

struct Request {
  const char* what;
  const char* sender;
  uint8_t code;
  uint8_t sub;
  std::string text;
  const char* addressee;  // the user the request reaches first
};

const Request kRequests[] = {
    {"private message", "boss", MsgPrivate, 0, Fields({"bob", "hi"}), "bob"},
    {"address note", "boss", MsgAddressNote, 0, Fields({"bob", "note"}), "bob"},
    {"room text", "boss", MsgRoomText, 0, Fields({"Hall", "hello"}), "bob"},
    {"operator text", "boss", MsgRoomText, SubOperatorText, Fields({"Hall", "hello"}), "bob"},
    {"invitation", "boss", MsgInvite, 0, Fields({"Hall", "dave"}), "dave"},
    {"operator rights", "boss", MsgRoomRights, RightsRequestOperator, Fields({"Hall", "bob"}), "bob"},
    {"ownership", "boss", MsgRoomRights, RightsRequestOwner, Fields({"Hall", "bob"}), "bob"},
    {"kick", "boss", MsgKick, 0, Fields({"Hall", "bob"}), "bob"},
    {"mute", "boss", MsgMute, SubSet, Fields({"Hall", "bob"}), "bob"},
    {"ban", "boss", MsgBan, SubSet, Fields({"Hall", "bob"}), "bob"},
    {"server kick", "boss", MsgKickUser, 0, "bob", "bob"},
    {"server kick with ban", "boss", MsgKickUser, 0, Fields({"bob", "5"}), "bob"},
    {"whois", "boss", MsgWhois, 0, "bob", "bob"},
    {"away", "bob", MsgAway, SubSet, "lunch", "boss"},
    {"colour", "bob", MsgColour, 0, "00ff00", "boss"},
    {"hidden", "bob", MsgHidden, SubSet, "", "boss"},
    {"join", "dave", MsgJoinRoom, 0, "Hall", "bob"},
    {"leave", "bob", MsgLeaveRoom, 0, "Hall", "boss"},
    {"settings", "boss", MsgRoomSettings, SettingTopic, Fields({"Hall", "a new topic"}), "bob"},
    {"room info", "bob", MsgRoomInfo, 0, "Hall", "boss"},
    {"rename", "bob", MsgLogin, 0, Fields({"robert", ""}), "boss"},
    {"hello", "bob", MsgHello, 0, "", "boss"},
    {"read profile", "boss", MsgAccount, SubReadProfile, "0", "bob"},
};

// boss (a server operator) owns Hall with bob and carol in it; dave is online
// outside it.
struct Scene {
  explicit Scene(EngineHarness& h) {
    h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
    boss = &h.LoggedIn("boss", "10.0.0.1", "0");
    bob = &h.LoggedIn("bob", "10.0.0.2");
    carol = &h.LoggedIn("carol", "10.0.0.3");
    dave = &h.LoggedIn("dave", "10.0.0.4");
    for (Client* c : {boss, bob, carol}) Join(h, *c, "Hall");
    h.ClearAll();
  }
  Client* ByName(std::string_view name) const {
    return name == "boss" ? boss : name == "bob" ? bob : name == "carol" ? carol : dave;
  }
  Client *boss, *bob, *carol, *dave;
};

// Who is online is who has a connection that did not end; every member of a
// room is online.
void ExpectConsistent(EngineHarness& h, const Scene& scene) {
  for (Client* c : {scene.boss, scene.bob, scene.carol, scene.dave}) {
    const bool online =
        h.state().OnlineUsers.FindValue(c->user->Nickname, c->user.get()) != h.state().OnlineUsers.end();
    EXPECT_EQ(online, !c->connection->Ended()) << c->user->Nickname;
  }
  for (const auto& room : h.state().Rooms)
    for (const auto& member : room.Value->Members)
      EXPECT_NE(h.state().OnlineUsers.Find(member.Name), h.state().OnlineUsers.end()) << member.Name;
}

TEST(ClosingMidHandler, EveryRequestFinishesWhenItsOwnOrItsAddresseesConnectionCloses) {
  for (const Request& r : kRequests) {
    for (const bool senderCloses : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (senderCloses ? ", the sender's connection closes"
                                                       : ", the addressee's connection closes"));
      EngineHarness h;
      Scene scene(h);
      Client& sender = *scene.ByName(r.sender);
      Client& closing = senderCloses ? sender : *scene.ByName(r.addressee);
      closing.connection->closeOnSend = 1;
      h.Send(sender, r.code, r.sub, r.text);  // the harness cleans up at the end of the turn
      const std::string closingName = closing.user->Nickname;

      ExpectConsistent(h, scene);
      if (closing.connection->closed) {
        // carol, a bystander in Hall, is told that the closed user is gone.
        bool told = false;
        for (const Message& m : scene.carol->TakeAll())
          told = told || (m.code == MsgUserList && m.sub == SubUnlisted && m.text == closingName);
        EXPECT_TRUE(told || closing.user->Hidden);
      }
      // The server serves on.
      h.Send(*scene.carol, MsgWhois, 0, "carol");
      const auto answers = scene.carol->TakeAll();
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.back().code, MsgWhois);
    }
  }
}

}  // namespace
}  // namespace koru::test
