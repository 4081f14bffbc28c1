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
  EngineHarness h;
  Client& owner = h.LoggedIn("owner");
  Client& watcher = h.LoggedIn("watcher");
  for (int i = 0; i < kRooms; ++i) h.Send(owner, MsgJoinRoom, 0, "Room" + std::to_string(i));
  ASSERT_EQ(owner.user->JoinedRooms.size(), static_cast<std::size_t>(kRooms));
  // Any one room is found by its name in any letter case.
  EXPECT_EQ(owner.user->JoinedRoom("ROOM12345"), h.state().Rooms.Find("room12345")->Value.get());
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

// Leaving rooms in any order keeps the others findable and in order of entry.
TEST(HostileRequests, LeavingRoomsInAnyOrderKeepsTheRestInOrderOfEntry) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  for (const char* room : {"A", "B", "C", "D", "E"}) h.Send(alice, MsgJoinRoom, 0, room);
  h.Send(alice, MsgLeaveRoom, 0, "c");
  h.Send(alice, MsgLeaveRoom, 0, "A");
  h.Send(alice, MsgLeaveRoom, 0, "e");
  std::vector<std::string> names;
  for (const auto& [name, room] : alice.user->JoinedRooms) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(alice.user->JoinedRoom("b"), h.state().Rooms.Find("B")->Value.get());
  EXPECT_EQ(alice.user->JoinedRoom("C"), nullptr);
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
  EXPECT_EQ(h.state().Rooms.Find(cutName)->Value->Members.size(), 2u);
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
