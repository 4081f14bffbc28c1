// The idle sweep, the online-users text and the farewell at shutdown.
#include "housekeeping.h"

#include <gtest/gtest.h>

#include "engine_harness.h"
#include "wire.h"

namespace koru::test {
namespace {

// With Timeout 1, 61 silent seconds are too long and 11 are not. The Hello at 50 s restarts busy's
// count.
TEST(IdleSweep, DisconnectsUsersSilentForLongerThanTheTimeout) {
  Settings s;
  s.Timeout = 1;
  EngineHarness h(s);
  Client& quiet = h.LoggedIn("quiet");
  Client& busy = h.LoggedIn("busy");
  h.clock.AdvanceSeconds(50);
  h.Send(busy, MsgHello, 0);
  h.ClearAll();
  h.clock.AdvanceSeconds(11);  // quiet: 61 s, busy: 11 s
  IdleSweep(h.state());
  // The idle user is first told why with ResIdle, then its connection is closed.
  EXPECT_EQ(quiet.Next(), (Message{MsgDisconnect, 0, ResIdle, ""}));
  EXPECT_TRUE(quiet.connection->disconnected);
  EXPECT_FALSE(busy.connection->disconnected);
  // Others hear that quiet left the user list only after Settle.
  h.Settle();
  EXPECT_EQ(busy.TakeAll(), std::vector<Message>{(Message{MsgUserList, SubUnlisted, 0, "quiet"})});
}

// A timeout of 0 or below turns the sweep off, even after a year of silence.
TEST(IdleSweep, NeverDisconnectsWithATimeoutOfZeroOrLess) {
  for (int32_t timeout : {0, -1}) {
    Settings s;
    s.Timeout = timeout;
    EngineHarness h(s);
    Client& c = h.LoggedIn("quiet");
    h.clock.AdvanceMinutes(60 * 24 * 365);
    IdleSweep(h.state());
    EXPECT_FALSE(c.connection->disconnected);
  }
}

// A connection that is not logged in and a hidden user are left out. Each line is the name and the
// colour as sent, with "000000" until one is set. Nobody online gives "".
TEST(OnlineUsersText, ListsVisibleUsersInOrder) {
  EngineHarness h;
  EXPECT_EQ(OnlineUsersText(h.state()), "");
  h.Connect();  // not logged in
  h.LoggedIn("alice");
  Client& hidden = h.LoggedIn("hidden");
  h.Send(hidden, MsgHidden, SubSet);
  Client& bob = h.LoggedIn("bob");
  h.Send(bob, MsgColour, 0, "00ff00");
  EXPECT_EQ(OnlineUsersText(h.state()), "alice 000000\r\nbob 00ff00\r\n");
}

// A connection that never logged in is told too.
TEST(Farewell, TellsEveryConnectionFromTheLastToTheFirst) {
  EngineHarness h;
  Client& first = h.LoggedIn("first");
  Client& second = h.Connect();
  // Clearing the greeting leaves only the farewell to check.
  second.Clear();
  SayFarewell(h.state());
  for (Client* c : {&first, &second}) {
    EXPECT_EQ(c->Next(), (Message{MsgDisconnect, 0, ResShutdown, ""}));
    EXPECT_TRUE(c->connection->disconnected);
  }
}

TEST(TempBans, ExpiredBansAreDroppedByTheHousekeeping) {
  EngineHarness h;
  // Only the ban whose time is already past goes; the one 0.01 ahead stays.
  h.state().TempBans = {{h.clock.now - 0.01, 1}, {h.clock.now + 0.01, 2}};
  DropExpiredBans(h.state());
  ASSERT_EQ(h.state().TempBans.size(), 1u);
  EXPECT_EQ(h.state().TempBans[0].Address, 2u);
}

}  // namespace
}  // namespace koru::test
