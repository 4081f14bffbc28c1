// Requests an abusive client makes to hold the server's time or other users'
// bandwidth: thousands of rooms left at once, and overlong room names, topics
// and away texts, which are cut when stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "room.h"
#include "wire.h"

namespace koru::test {
namespace {

using Msgs = std::vector<Message>;

// A member of many rooms that closes leaves every one of them: each room is
// dissolved and every online user hears of each, in the order the rooms leave
// (the last entered first). The lookups and the leaving go through indexes, so
// this takes a moment even for tens of thousands of rooms.
TEST(HostileRequests, AMemberOfManyRoomsLeavesThemAllWhenItCloses) {
  constexpr int kRooms = 20000;
  Settings settings;
  settings.RoomsPerUser = 0;  // no limit: the clean-up of a member of this many rooms is what is shown
  EngineHarness h(settings);
  Client& owner = h.LoggedIn("owner");
  Client& watcher = h.LoggedIn("watcher");
  for (int i = 0; i < kRooms; ++i) h.Send(owner, MsgJoinRoom, 0, "Room" + std::to_string(i));
  std::size_t entered = 0;
  for (const Message& m : owner.TakeAll()) entered += m.code == MsgJoinRoom && m.result == ResOk;
  ASSERT_EQ(entered, static_cast<std::size_t>(kRooms));
  // Any one room is found by its name in any letter case.
  h.Send(owner, MsgRoomText, 0, Fields({"ROOM12345", "hi"}));
  EXPECT_EQ(owner.TakeAll(), Msgs{RoomEvent(EvtRoomText, 0, "Room12345", "owner", "000000", "hi")});
  h.ClearAll();

  h.Close(owner);
  EXPECT_TRUE(h.state().Rooms.empty());
  const Msgs seen = watcher.TakeAll();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRooms) + 1);
  for (int i = 0; i < kRooms; ++i)
    ASSERT_EQ(seen[static_cast<std::size_t>(i)],
              (Message{MsgRoomList, SubUnlisted, ResOk, "Room" + std::to_string(kRooms - 1 - i)}));
  EXPECT_EQ(seen.back(), (Message{MsgUserList, SubUnlisted, ResOk, "owner"}));
}

// Leaving rooms in any order keeps the others findable and in order of entry
// (a new colour is told to the rooms in that order).
TEST(HostileRequests, LeavingRoomsInAnyOrderKeepsTheRestInOrderOfEntry) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  for (const char* room : {"A", "B", "C", "D", "E"}) h.Send(alice, MsgJoinRoom, 0, room);
  h.Send(alice, MsgLeaveRoom, 0, "c");
  h.Send(alice, MsgLeaveRoom, 0, "A");
  h.Send(alice, MsgLeaveRoom, 0, "e");
  h.ClearAll();
  h.Send(alice, MsgColour, 0, "00FF00");
  EXPECT_EQ(alice.TakeAll(),
            (Msgs{RoomEvent(EvtColour, 0, "B", "alice", "00FF00", ""),
                  RoomEvent(EvtColour, 0, "D", "alice", "00FF00", ""),
                  Message{MsgUserList, SubListed, ResOk, Fields({"alice", "00FF00", "0"})}}));
  h.Send(alice, MsgRoomText, 0, Fields({"b", "hi"}));
  h.Send(alice, MsgRoomText, 0, Fields({"C", "hi"}));
  EXPECT_EQ(alice.TakeAll(), Msgs{RoomEvent(EvtRoomText, 0, "B", "alice", "00FF00", "hi")});
}

// Overlong texts are cut when stored, and the cut text is what everyone sees;
// a request naming the room by its overlong name still finds it.
TEST(HostileRequests, OverlongRoomNamesTopicsAndAwayTextsAreCutWhenStored) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  const std::string longName(300, 'R');
  const std::string cutName(kMaxRoomName, 'R');
  h.ClearAll();

  h.Send(alice, MsgJoinRoom, 0, longName);
  EXPECT_EQ(alice.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({cutName, "FFFFFF"})}));
  ASSERT_TRUE(h.state().Rooms.Contains(cutName));
  h.Send(bob, MsgJoinRoom, 0, longName + "different tail");
  EXPECT_EQ(h.state().Rooms.size(), 1u);
  EXPECT_EQ(RosterOnEntry(h, cutName), (std::vector<std::string>{"alice 2", "bob 0", "newcomer 0"}));
  h.ClearAll();

  h.Send(alice, MsgRoomSettings, 0x08, Fields({longName, std::string(60000, 't'), "", "", "", ""}));
  const TRoom& room = *h.state().Rooms.Find(cutName)->Value;
  EXPECT_EQ(room.Topic, std::string(kMaxTopic, 't'));
  const Msgs seen = bob.TakeAll();
  ASSERT_FALSE(seen.empty());
  for (const Message& m : seen)
    EXPECT_LE(m.text.size(), 2 * kMaxRoomName + kMaxTopic + 64);  // the event names the room twice

  h.Send(bob, MsgAway, 0, std::string(5000, 'a'));
  EXPECT_EQ(bob.user->AwayText, std::string(kMaxAwayText, 'a'));

  // Texts at the limit are kept whole.
  h.Send(alice, MsgRoomSettings, 0x08, Fields({cutName, std::string(kMaxTopic, 'u'), "", "", "", ""}));
  EXPECT_EQ(room.Topic, std::string(kMaxTopic, 'u'));
}

}  // namespace
}  // namespace koru::test
