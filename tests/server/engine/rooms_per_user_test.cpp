// [Limits] Rooms per user: how many rooms one connection may be in at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "room.h"
#include "wire.h"

namespace koru::test {
namespace {

// [Limits] Rooms per user: entering one room more than the limit is refused
// as too many rooms (result 19), nothing is created and a pending invitation
// stays; a room one is in already, and 0 for no limit, refuse nothing.
TEST(RoomsPerUser, OneRoomMoreThanTheLimitIsRefusedAsTooManyRooms) {
  const struct {
    const char* label;
    int32_t limit;
    int roomsIn;
    const char* target;  // "New", "Open" (exists, alice not in it) or "Room0" (alice is in it)
    bool refused;
  } cases[] = {
      {"below the limit, a new room", 3, 2, "New", false},
      {"below the limit, an existing room", 3, 2, "Open", false},
      {"at the limit, a new room", 3, 3, "New", true},
      {"at the limit, an existing room", 3, 3, "Open", true},
      {"at the limit, a room one is in", 3, 3, "Room0", false},
      {"a limit of 1", 1, 1, "Open", true},
      {"0 is no limit", 0, 60, "New", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    s.RoomsPerUser = c.limit;
    EngineHarness h(s);
    Client& owner = h.LoggedIn("owner");
    Join(h, owner, "Open");
    Client& alice = h.LoggedIn("alice");
    for (int i = 0; i < c.roomsIn; ++i) Join(h, alice, "Room" + std::to_string(i));
    h.ClearAll();
    const std::size_t rooms = h.state().Rooms.size();
    const bool wasMember = FindRoom(h, c.target) && FindRoom(h, c.target)->MembershipOf(*alice.user);

    Join(h, alice, c.target);
    const std::vector<Message> got = alice.TakeAll();
    if (c.refused) {
      EXPECT_EQ(got, (std::vector<Message>{Message{MsgJoinRoom, 0, ResTooManyRooms, ""}}));
      EXPECT_EQ(h.state().Rooms.size(), rooms);
      EXPECT_TRUE(owner.Quiet()) << "nobody hears of it";
      EXPECT_EQ(alice.user->JoinedRooms.size(), static_cast<std::size_t>(c.roomsIn));
    } else if (wasMember) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].code, MsgJoinRoom);
      EXPECT_EQ(got[0].result, ResOk);
      EXPECT_EQ(alice.user->JoinedRooms.size(), static_cast<std::size_t>(c.roomsIn) + 1);
    }
  }
}

TEST(RoomsPerUser, AnInvitationRefusedAtTheLimitWaitsUntilARoomIsLeft) {
  Settings s;
  s.RoomsPerUser = 1;
  EngineHarness h(s);
  Client& owner = h.LoggedIn("owner");
  Join(h, owner, "Club");
  Client& alice = h.LoggedIn("alice");
  Join(h, alice, "Mine");
  h.Send(owner, MsgInvite, 0, Fields({"Club", "alice"}));
  h.ClearAll();
  h.Send(alice, MsgJoinRoom, 0, "");
  EXPECT_EQ(alice.TakeAll(), (std::vector<Message>{Message{MsgJoinRoom, 0, ResTooManyRooms, ""}}));
  h.Send(alice, MsgLeaveRoom, 0, "Mine");
  h.ClearAll();
  h.Send(alice, MsgJoinRoom, 0, "");
  const std::vector<Message> got = alice.TakeAll();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Message{MsgJoinRoom, 0, ResOk, Fields({"Club", "FFFFFF"})}));
}

}  // namespace
}  // namespace koru::test
