// The room list a Hello answers is built once and shared until a room is
// created or removed or changes what the list shows: after every kind of
// change the next Hello shows the rooms as they are now.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "room.h"
#include "wire.h"

namespace koru::test {
namespace {

// The list as it would be built from the rooms now: every room not hidden.
std::string RoomsNow(EngineHarness& h) {
  std::string rooms;
  for (const auto& entry : h.state().Rooms) {
    if (entry.Value->Hidden) continue;
    rooms += entry.Value->Describe() + kItemEnd;
  }
  return rooms;
}

// The room-list frame of a Hello from the client.
Frame HelloRoomList(EngineHarness& h, Client& client) {
  client.Clear();
  h.Send(client, MsgHello, 0);
  for (const Frame& frame : client.connection->frames) {
    const Message m = ParseFrame(frame);
    if (m.code == MsgServerInfo && m.sub == InfoRooms) return frame;
  }
  ADD_FAILURE() << "no room list";
  return nullptr;
}

TEST(RoomListCache, EveryChangeOfTheListShowsInTheNextHello) {
  Settings s;
  s.SystemRoomValues.push_back({"Lobby", "00FF00,welcome"});
  EngineHarness h(s);
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& watcher = h.LoggedIn("watcher");
  const struct {
    const char* change;
    std::function<void()> make;
  } steps[] = {
      {"a room created", [&] { Join(h, alice, "Den"); }},
      {"a member more", [&] { Join(h, bob, "Den"); }},
      {"a system room entered", [&] { Join(h, bob, "Lobby"); }},
      {"topic",
       [&] {
         h.Send(alice, MsgRoomSettings, 0x08, Fields({"Den", "news", "", "", "", ""}));
       }},
      {"colour",
       [&] {
         h.Send(alice, MsgRoomSettings, 0x10, Fields({"Den", "", "ABCDEF", "", "", ""}));
       }},
      {"member limit",
       [&] {
         h.Send(alice, MsgRoomSettings, 0x20, Fields({"Den", "", "", "9", "", ""}));
       }},
      {"closed",
       [&] {
         h.Send(alice, MsgRoomSettings, 0x80, Fields({"Den", "", "", "", "1", ""}));
       }},
      {"hidden",
       [&] {
         h.Send(alice, MsgRoomSettings, 0x40, Fields({"Den", "", "", "", "", "1"}));
       }},
      {"shown again",
       [&] {
         h.Send(alice, MsgRoomSettings, 0x40, Fields({"Den", "", "", "", "", "0"}));
       }},
      {"a member left", [&] { h.Send(bob, MsgLeaveRoom, 0, "Den"); }},
      {"a member's connection ended", [&] { h.Close(bob); }},
      {"a second room", [&] { Join(h, alice, "Attic"); }},
      {"a room dissolved", [&] { h.Send(alice, MsgLeaveRoom, 0, "Den"); }},
  };
  Frame before = HelloRoomList(h, watcher);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    const Frame after = HelloRoomList(h, watcher);
    ASSERT_TRUE(after);
    EXPECT_EQ(ParseFrame(after).text, RoomsNow(h));
    EXPECT_NE(ParseFrame(after).text, ParseFrame(before).text) << "the change shows";
    before = after;
  }
}

// Without a change the very same bytes are sent again, not built anew; what
// the list does not show (a text, a rename) changes nothing.
TEST(RoomListCache, HellosWithoutAChangeShareOneFrame) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& watcher = h.LoggedIn("watcher");
  Join(h, alice, "Den");
  const Frame first = HelloRoomList(h, watcher);
  h.Send(alice, MsgRoomText, 0, Fields({"Den", "hello"}));
  h.Send(alice, MsgLogin, 0, Fields({"alicia", ""}));
  const Frame second = HelloRoomList(h, alice);
  EXPECT_EQ(first.get(), second.get());
  Join(h, watcher, "Den");
  const Frame third = HelloRoomList(h, watcher);
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(ParseFrame(third).text, RoomsNow(h));
}

}  // namespace
}  // namespace koru::test
