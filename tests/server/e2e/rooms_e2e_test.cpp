// Rooms over real TCP with several clients: the system rooms of the
// configuration, a room's life from creation to its end, and moderation, with
// the exact messages in the order each client receives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string Describe(std::string_view name, std::string_view topic, std::string_view colour, int members,
                     bool system = false, bool closed = false) {
  return Fields(
      {name, topic, colour, std::to_string(members), "0", system ? "1" : "0", closed ? "1" : "0", "0"});
}
Message Listed(const std::string& description) {
  return Message{MsgRoomList, SubListed, ResOk, description};
}
Message Unlisted(std::string_view name) {
  return Message{MsgRoomList, SubUnlisted, ResOk, std::string(name)};
}
Message UserListed(std::string_view nickname) {
  return Message{MsgUserList, SubListed, ResOk, Fields({nickname, "000000", "0"})};
}

// The next message of that code and sub; the ones before it are dropped.
Message Await(TestClient& client, uint8_t code, uint8_t sub) {
  return client.WaitFor(code, sub).value_or(Message{255, 255, 255, "<none>"});
}

// Logs the clients in one after the other; each earlier client hears of each
// later one.
void LoginInOrder(std::vector<std::pair<TestClient*, std::string>> clients) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].first->Login(clients[i].second));
    for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(clients[j].first->Next(), UserListed(clients[i].second));
  }
}

TEST(RoomsOverTcp, TheSystemRoomsOfTheConfigurationAreInTheRoomList) {
  ServerProcess server;
  server.WriteIni("",
                  "[System rooms]\r\n"
                  "Welcome=FF0000,Welcome, all\r\n"
                  "Plain=FF0000\r\n"
                  "Short=12345,Hi\r\n"
                  "Bad=GG0000,Hi\r\n"
                  "Word=Hello\r\n"
                  "Empty=\r\n"
                  "Lower=00ff7f,\r\n"
                  "WELCOME=00FF00,Other\r\n");
  ASSERT_TRUE(server.Start()) << server.output();

  TestClient client(server.port());
  EXPECT_EQ(client.Next(), (Message{MsgHello, 0, ResOk, "3.263"}));
  client.Send(MsgHello, 0);
  EXPECT_EQ(client.Next().code, MsgServerInfo);
  const std::string item(1, kItemEnd);
  EXPECT_EQ(client.Next(), (Message{MsgServerInfo, InfoRooms, ResOk,
                                    // one room for two keys of one name: the later key's
                                    // letter case, the first key's place and value
                                    Describe("WELCOME", "Welcome, all", "FF0000", 0, true) + item +
                                        Describe("Plain", "", "FF0000", 0, true) + item +
                                        Describe("Short", "Hi", "FFFFFF", 0, true) + item +
                                        Describe("Bad", "Hi", "FFFFFF", 0, true) + item +
                                        Describe("Word", "", "FFFFFF", 0, true) + item +
                                        Describe("Lower", "", "00ff7f", 0, true) + item}));
  EXPECT_EQ(client.Next(), (Message{MsgServerInfo, InfoUsers, ResOk, ""}));

  // A system room has no owner: the first member is an ordinary member, and
  // the room stays when it is empty again.
  client.Send(MsgLogin, 0, Fields({"alice", ""}));
  EXPECT_EQ(client.Next(), UserListed("alice"));
  EXPECT_EQ(client.Next(), (Message{MsgLogin, 0, ResOk, ""}));
  client.Send(MsgJoinRoom, 0, "welcome");
  EXPECT_EQ(client.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({"WELCOME", "FF0000"})}));
  EXPECT_EQ(client.Next(), RoomEvent(EvtJoined, 0, "WELCOME", "alice", "000000", "0"));
  EXPECT_EQ(client.Next(), Listed(Describe("WELCOME", "Welcome, all", "FF0000", 1, true)));
  client.Send(MsgRoomSettings, 0x08, Fields({"Welcome", "mine", "", "", "", ""}));
  EXPECT_EQ(client.Next(), (Message{MsgRoomSettings, 0, ResNotPermitted, "Welcome"}));
  client.Send(MsgLeaveRoom, 0, "Welcome");
  EXPECT_EQ(client.Next(), Listed(Describe("WELCOME", "Welcome, all", "FF0000", 0, true)));
}

// Create, enter, talk, moderate, leave and dissolve, seen by three clients.
TEST(RoomsOverTcp, ARoomFromCreationToItsEnd) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient alice(server.port()), bob(server.port()), carol(server.port());
  LoginInOrder({{&alice, "alice"}, {&bob, "bob"}, {&carol, "carol"}});

  alice.Send(MsgJoinRoom, 0, "Hall");
  EXPECT_EQ(alice.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({"Hall", "FFFFFF"})}));
  EXPECT_EQ(alice.Next(), RoomEvent(EvtJoined, 0, "Hall", "alice", "000000", "2"));
  EXPECT_EQ(alice.Next(), Listed(Describe("Hall", "", "FFFFFF", 1)));
  EXPECT_EQ(bob.Next(), Listed(Describe("Hall", "", "FFFFFF", 1)));
  EXPECT_EQ(carol.Next(), Listed(Describe("Hall", "", "FFFFFF", 1)));

  bob.Send(MsgJoinRoom, 0, "HALL");
  EXPECT_EQ(bob.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({"Hall", "FFFFFF"})}));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtMemberPresent, 0, "Hall", "alice", "000000", "2"));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtJoined, 0, "Hall", "bob", "000000", "0"));
  EXPECT_EQ(bob.Next(), Listed(Describe("Hall", "", "FFFFFF", 2)));
  EXPECT_EQ(alice.Next(), RoomEvent(EvtJoined, 0, "Hall", "bob", "000000", "0"));
  EXPECT_EQ(alice.Next(), Listed(Describe("Hall", "", "FFFFFF", 2)));
  EXPECT_EQ(carol.Next(), Listed(Describe("Hall", "", "FFFFFF", 2)));

  bob.Send(MsgRoomText, 0, Fields({"hall", "hello all"}));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtRoomText, 0, "Hall", "bob", "000000", "hello all"));
  EXPECT_EQ(alice.Next(), RoomEvent(EvtRoomText, 0, "Hall", "bob", "000000", "hello all"));

  // The owner closes the room and makes bob an operator.
  alice.Send(MsgRoomSettings, 0x88, Fields({"Hall", "Our hall", "", "", "1", ""}));
  const std::string closed = Describe("Hall", "Our hall", "FFFFFF", 2, false, true);
  for (TestClient* c : {&alice, &bob}) {
    EXPECT_EQ(c->Next(), RoomEvent(EvtSettings, 0x88, "Hall", "alice", "000000", closed));
    EXPECT_EQ(c->Next(), Listed(closed));
  }
  EXPECT_EQ(carol.Next(), Listed(closed));
  alice.Send(MsgRoomRights, '1', Fields({"Hall", "bob"}));
  for (TestClient* c : {&alice, &bob})
    EXPECT_EQ(c->Next(),
              RoomEvent(EvtRights, RightsMadeOperator, "Hall", "alice", "000000", Fields({"bob", "1"})));

  // carol knocks, is invited by the operator and enters.
  carol.Send(MsgJoinRoom, 0, "Hall");
  EXPECT_EQ(carol.Next(), (Message{MsgJoinRoom, 0, ResRoomClosed, "Hall"}));
  for (TestClient* c : {&alice, &bob}) EXPECT_EQ(c->Next(), RoomEvent(EvtKnock, 0, "Hall", "", "", "carol"));
  bob.Send(MsgInvite, 0, Fields({"Hall", "carol"}));
  EXPECT_EQ(bob.Next(), (Message{MsgInvite, 0, ResOk, Fields({"Hall", "carol"})}));
  EXPECT_EQ(carol.Next(), (Message{MsgPersonal, PersonalInvitation, ResOk,
                                   std::string(1, '\0') + Fields({"bob", "000000", "Hall"})}));
  carol.Send(MsgJoinRoom, 0, "");
  EXPECT_EQ(carol.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({"Hall", "FFFFFF"})}));
  EXPECT_EQ(carol.Next(), RoomEvent(EvtMemberPresent, 0, "Hall", "alice", "000000", "2"));
  EXPECT_EQ(carol.Next(), RoomEvent(EvtMemberPresent, 0, "Hall", "bob", "000000", "1"));
  EXPECT_EQ(carol.Next(), RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"));
  const std::string three = Describe("Hall", "Our hall", "FFFFFF", 3, false, true);
  EXPECT_EQ(carol.Next(), Listed(three));
  for (TestClient* c : {&alice, &bob}) {
    EXPECT_EQ(c->Next(), RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"));
    EXPECT_EQ(c->Next(), Listed(three));
  }

  // The operator kicks carol, as typed.
  bob.Send(MsgKick, 0, Fields({"Hall", "Carol"}));
  const std::string two = Describe("Hall", "Our hall", "FFFFFF", 2, false, true);
  for (TestClient* c : {&alice, &bob}) {
    EXPECT_EQ(c->Next(), RoomEvent(EvtKick, 0, "Hall", "bob", "000000", "Carol"));
    EXPECT_EQ(c->Next(), RoomEvent(EvtLeft, 0, "Hall", "carol", "000000", ""));
    EXPECT_EQ(c->Next(), Listed(two));
  }
  EXPECT_EQ(carol.Next(), RoomEvent(EvtKick, 0, "Hall", "bob", "000000", "Carol"));
  EXPECT_EQ(carol.Next(), Listed(two));
  EXPECT_EQ(carol.Next(), (Message{MsgPersonal, PersonalKicked, ResOk,
                                   std::string(1, '\0') + Fields({"bob", "000000", "Hall"})}));

  // The owner leaves: no owner from then on; the last member ends the room.
  alice.Send(MsgLeaveRoom, 0, "Hall");
  const std::string one = Describe("Hall", "Our hall", "FFFFFF", 1, false, true);
  EXPECT_EQ(bob.Next(), RoomEvent(EvtLeft, 0, "Hall", "alice", "000000", ""));
  EXPECT_EQ(bob.Next(), Listed(one));
  EXPECT_EQ(alice.Next(), Listed(one));
  EXPECT_EQ(carol.Next(), Listed(one));
  bob.Send(MsgLeaveRoom, 0, "hall");
  for (TestClient* c : {&alice, &bob, &carol}) EXPECT_EQ(c->Next(), Unlisted("Hall"));

  carol.Send(MsgHello, 0);
  EXPECT_EQ(Await(carol, MsgServerInfo, InfoRooms), (Message{MsgServerInfo, InfoRooms, ResOk, ""}));
}

// Every client of the test comes from 127.0.0.1: a ban of one keeps all of
// them out; a member who drops the connection is seen leaving.
TEST(RoomsOverTcp, ABanCoversTheAddressAndADroppedMemberIsSeenLeaving) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient alice(server.port()), bob(server.port()), carol(server.port());
  LoginInOrder({{&alice, "alice"}, {&bob, "bob"}, {&carol, "carol"}});

  alice.Send(MsgJoinRoom, 0, "Den");
  const Message one = Listed(Describe("Den", "", "FFFFFF", 1)),
                two = Listed(Describe("Den", "", "FFFFFF", 2));
  EXPECT_EQ(Await(alice, MsgRoomList, SubListed), one);
  EXPECT_EQ(Await(bob, MsgRoomList, SubListed), one);
  bob.Send(MsgJoinRoom, 0, "Den");
  EXPECT_EQ(Await(bob, MsgRoomList, SubListed), two);
  EXPECT_EQ(Await(alice, MsgRoomList, SubListed), two);
  EXPECT_EQ(Await(carol, MsgRoomList, SubListed), one);
  EXPECT_EQ(Await(carol, MsgRoomList, SubListed), two);

  alice.Send(MsgBan, SubSet, Fields({"Den", "BOB"}));
  for (TestClient* c : {&alice, &bob})
    EXPECT_EQ(c->Next(), RoomEvent(EvtBan, '1', "Den", "alice", "000000", "bob"));
  carol.Send(MsgJoinRoom, 0, "Den");
  EXPECT_EQ(carol.Next(), (Message{MsgJoinRoom, 0, ResAddressRefused, "Den"}));

  // bob's connection ends: the others see him leave the room, then the list.
  bob.Close();
  EXPECT_EQ(alice.Next(), RoomEvent(EvtLeft, 0, "Den", "bob", "000000", ""));
  EXPECT_EQ(alice.Next(), Listed(Describe("Den", "", "FFFFFF", 1)));
  EXPECT_EQ(alice.Next(), (Message{MsgUserList, SubUnlisted, ResOk, "bob"}));
  EXPECT_EQ(carol.Next(), Listed(Describe("Den", "", "FFFFFF", 1)));
  EXPECT_EQ(carol.Next(), (Message{MsgUserList, SubUnlisted, ResOk, "bob"}));

  // The ban stays with the room; lifting it lets carol in.
  alice.Send(MsgBan, SubToggle, Fields({"Den", "carol"}));
  EXPECT_EQ(alice.Next(), RoomEvent(EvtBan, '0', "Den", "alice", "000000", "carol"));
  carol.Send(MsgJoinRoom, 0, "Den");
  EXPECT_EQ(carol.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({"Den", "FFFFFF"})}));
}

}  // namespace
}  // namespace koru::test
