// The log lines an admin reads about refusals and moderation: refused logins,
// refused connections, kicks and bans in rooms and off the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "housekeeping.h"
#include "wire.h"

namespace koru::test {
namespace {

using Lines = std::vector<std::string>;

// The lines written since the mark.
Lines LinesSince(const EngineHarness& h, std::size_t mark) {
  // Copies the log lines from index mark to the end. Each test takes mark from lines.size() just
  // before the action, so only the lines that action wrote are compared. The mark must not exceed
  // the current size.
  return Lines(h.log.lines.begin() + static_cast<std::ptrdiff_t>(mark), h.log.lines.end());
}

// A login text is the nickname, a 0x01 byte, then the password. Every case expects exactly two
// lines: the request, then the reason. Both lines name the nickname as sent, so lower-case "alice"
// stays lower-case in the log even though it reaches the account Alice.
TEST(AdminLog, EveryRefusedLoginSaysWhy) {
  struct Case {
    bool onlyRegistered;
    std::string login;
    uint8_t result;
    Lines lines;
  };
  const Case cases[] = {
      {false,
       std::string("Alice\x01") + "5",
       ResWrongPassword,
       {"10.1.2.3 wants to log in as Alice [#1 tcp]", "Password is wrong (Alice) [#1 tcp]"}},
      {false,
       std::string("alice\x01"),
       ResWrongPassword,
       {"10.1.2.3 wants to log in as alice [#1 tcp]", "Password is wrong (alice) [#1 tcp]"}},
      {false,
       std::string("Dora\x01") + "7",
       ResAccountDisabled,
       {"10.1.2.3 wants to log in as Dora [#1 tcp]", "Account is disabled (Dora) [#1 tcp]"}},
      {true,
       std::string("guest\x01"),
       ResRegisteredOnly,
       {"10.1.2.3 wants to log in as guest [#1 tcp]", "Nickname is not registered (guest) [#1 tcp]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    // A fresh harness per case starts connection ids again, so every expected line can say "[#1
    // tcp]".
    Settings s;
    s.OnlyRegistered = c.onlyRegistered;
    EngineHarness h(s);
    h.state().RegisteredUsers.Adopt(
        {Registered("Alice", {.digest = 4}), Registered("Dora", {.digest = 7, .enabled = false})});
    Client& client = h.Connect("10.1.2.3");
    // Drops the greeting so that TakeAll below sees only the login reply, whose text is empty on
    // refusal.
    client.Clear();
    const std::size_t mark = h.log.lines.size();
    h.Send(client, MsgLogin, 0, c.login);
    EXPECT_EQ(client.TakeAll(), std::vector<Message>{(Message{MsgLogin, 0, c.result, ""})});
    EXPECT_EQ(LinesSince(h, mark), c.lines);
  }
}

TEST(AdminLog, EachRefusingAdmissionTestWritesItsLineBeforeTheClose) {
  Settings s;
  s.MaxUsers = 1;
  s.UserIPList = {"D10.9.*.*"};
  EngineHarness h(s);
  h.state().TempBans.push_back({h.clock.now + 10 * kOleMinute, ParseAddress("10.9.0.1")});
  h.state().TempBans.push_back({h.clock.now + 3 * kOleMinute, ParseAddress("10.9.0.1")});
  // An ended ban sits among running ones; the expected line names the ten-minute end, not this one
  // or the three-minute one.
  h.state().TempBans.push_back({h.clock.now - kOleMinute, ParseAddress("10.9.0.1")});  // over already
  h.Connect("127.0.0.1");
  const std::size_t mark = h.log.lines.size();
  h.Connect("10.9.0.1");
  EXPECT_EQ(
      LinesSince(h, mark),
      (Lines{
          "Incoming user connection from 10.9.0.1 - User connections: 2 [#2 tcp]",
          "Refused user connection from 10.9.0.1 - user limit of 1 reached [#2 tcp]",
          "Refused user connection from 10.9.0.1 - address denied by the IP list [#2 tcp]",
          // the latest running ban counts; the clock stands at 2025-12-09 12:00:00
          "Refused user connection from 10.9.0.1 - address banned from the server until 2025.12.09 12:10:00 "
          "[#2 tcp]",
          "Closed user connection for 10.9.0.1 (not logged in) - User connections: 1 [#2 tcp]"}));

  // An admitted connection writes no refusal.
  h.state().Config.MaxUsers = 0;
  const std::size_t admittedMark = h.log.lines.size();
  h.Connect("10.8.0.1");
  EXPECT_EQ(LinesSince(h, admittedMark),
            (Lines{"Incoming user connection from 10.8.0.1 - User connections: 2 [#3 tcp]"}));
}

// MsgKickUser text is a nickname, optionally followed by 0x01 and a ban length in minutes. The
// nickname matches regardless of case ("Bob", "BOB"), and the log uses the stored "bob". "1" gives
// the singular "minute". "x" does not parse and still bans, with 0 minutes.
TEST(AdminLog, AServerOperatorsKickAndItsBan) {
  struct Case {
    std::string text;  // of MsgKickUser
    Lines lines;
  };
  const Case cases[] = {
      {"Bob", {"boss kicked bob (10.0.0.2) off the server [#1 tcp; target #2 tcp]"}},
      {std::string("BOB\x01") + "10",
       {"boss kicked bob (10.0.0.2) off the server [#1 tcp; target #2 tcp]",
        "boss banned 10.0.0.2 (bob) from the server for 10 minutes [#1 tcp; target #2 tcp]"}},
      {std::string("bob\x01") + "1",
       {"boss kicked bob (10.0.0.2) off the server [#1 tcp; target #2 tcp]",
        "boss banned 10.0.0.2 (bob) from the server for 1 minute [#1 tcp; target #2 tcp]"}},
      {std::string("bob\x01") + "x",
       {"boss kicked bob (10.0.0.2) off the server [#1 tcp; target #2 tcp]",
        "boss banned 10.0.0.2 (bob) from the server for 0 minutes [#1 tcp; target #2 tcp]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EngineHarness h;
    // boss is a registered chat operator with digest 0, which is why LoggedIn passes "0" as its
    // password.
    h.state().RegisteredUsers.Adopt({Registered("boss", {.digest = 0, .chatOP = true})});
    Client& boss = h.LoggedIn("boss", "10.0.0.1", "0");
    h.LoggedIn("bob", "10.0.0.2");
    const std::size_t mark = h.log.lines.size();
    h.Send(boss, MsgKickUser, 0, c.text);
    Lines lines = LinesSince(h, mark);
    // The size is checked first so that pop_back removes the right line. The target's Closed line
    // comes after the kick and ban lines.
    ASSERT_EQ(lines.size(), c.lines.size() + 1);
    EXPECT_EQ(lines.back(), "Closed user connection for 10.0.0.2 (bob) - User connections: 1 [#2 tcp]");
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
  }

  // A refused kick changes nothing and says nothing.
  EngineHarness h;
  // bob has no operator rights, so his kick-with-ban of carl is refused and writes no line.
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  h.LoggedIn("carl", "10.0.0.3");
  const std::size_t mark = h.log.lines.size();
  h.Send(bob, MsgKickUser, 0, std::string("carl\x01") + "10");
  EXPECT_EQ(LinesSince(h, mark), Lines{});
}

// Room and nickname matching ignore case ("hall", "HALL", "BOB"). The log still writes the room as
// Hall and the user as bob. owner joins first, and below only owner's moderation takes effect.
TEST(AdminLog, RoomKicksAndBansAndTheirLifting) {
  EngineHarness h;
  Client& owner = h.LoggedIn("owner", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Client& carl = h.LoggedIn("carl", "10.0.0.3");
  h.Send(owner, MsgJoinRoom, 0, "Hall");
  h.Send(bob, MsgJoinRoom, 0, "hall");
  h.Send(carl, MsgJoinRoom, 0, "Hall");
  std::size_t mark = h.log.lines.size();

  h.Send(owner, MsgKick, 0, std::string("HALL\x01") + "BOB");
  h.Send(owner, MsgBan, SubSet, std::string("Hall\x01") + "bob");
  h.Send(owner, MsgBan, SubSet, std::string("Hall\x01") + "bob");  // banned already: no event, no line
  // A toggle on a user who is banned lifts the ban, which gives the third expected line.
  h.Send(owner, MsgBan, SubToggle, std::string("Hall\x01") + "bob");
  h.Send(owner, MsgBan, SubClear, std::string("Hall\x01") + "bob");  // not banned: no line
  EXPECT_EQ(LinesSince(h, mark),
            (Lines{"owner kicked bob (10.0.0.2) from the room Hall [#1 tcp; target #2 tcp]",
                   "owner banned 10.0.0.2 (bob) from the room Hall [#1 tcp; target #2 tcp]",
                   "owner lifted the ban of 10.0.0.2 (bob) from the room Hall [#1 tcp; target #2 tcp]"}));

  // Refused moderation writes nothing.
  mark = h.log.lines.size();
  // carl is a member of Hall, yet his kick and ban of owner both fail, leaving the log untouched.
  h.Send(carl, MsgKick, 0, std::string("Hall\x01") + "owner");
  h.Send(carl, MsgBan, SubSet, std::string("Hall\x01") + "owner");
  EXPECT_EQ(LinesSince(h, mark), Lines{});
}

// The lines an admin searches for besides logins: each connection's id and
// door, registrations and their deletion, renames, idle disconnects.
TEST(AdminLog, ConnectionsFromOneAddressAreToldApartByIdAndDoor) {
  // One address connects three times through different doors. The id rises per connection and the
  // bracket names the door, which is what tells the lines apart.
  EngineHarness h;
  h.Connect("10.0.0.7", Door::Tcp);
  h.Connect("10.0.0.7", Door::Tls);
  h.Connect("10.0.0.7", Door::Web);
  EXPECT_EQ(h.log.lines, (Lines{"Incoming user connection from 10.0.0.7 - User connections: 1 [#1 tcp]",
                                "Incoming user connection from 10.0.0.7 - User connections: 2 [#2 tls]",
                                "Incoming user connection from 10.0.0.7 - User connections: 3 [#3 web]"}));
}

// The registration password is 99. The registration text carries the nickname, the password
// digest, three empty profile fields and the invisible flag. 98 is refused with its own line; 99
// registers Zed.
TEST(AdminLog, RegistrationsRenamesAndDeletions) {
  Settings s;
  s.RegistrationPassword = 99;
  EngineHarness h(s);
  Client& c = h.Connect("10.1.2.3", Door::Web);
  std::size_t mark = h.log.lines.size();
  // Nickname, the registration password's digest (it becomes the user's),
  // three profile fields, the invisible flag.
  h.Send(c, MsgAccount, SubRegister,
         "Zed\x01"
         "98\x01\x01\x01\x01"
         "0");
  h.Send(c, MsgAccount, SubRegister,
         "Zed\x01"
         "99\x01\x01\x01\x01"
         "0");
  EXPECT_EQ(
      LinesSince(h, mark),
      (Lines{"Registration of Zed refused: wrong registration password (10.1.2.3, not logged in) [#1 web]",
             "10.1.2.3 (not logged in) registered the nickname Zed [#1 web]"}));

  // Logging in as guest first makes the next login a rename. The "99" that registered Zed now
  // serves as Zed's password.
  h.Send(c, MsgLogin, 0, "guest\x01");
  mark = h.log.lines.size();
  h.Send(c, MsgLogin, 0,
         "Zed\x01"
         "99");
  EXPECT_EQ(LinesSince(h, mark), (Lines{"guest (10.1.2.3) wants to change the nickname to Zed [#1 web]",
                                        "guest (10.1.2.3) changed the nickname to Zed [#1 web]"}));

  mark = h.log.lines.size();
  // Deleting the account takes the password again, and the line names Zed as both actor and
  // registration.
  h.Send(c, MsgAccount, SubDeleteAccount, "99");
  EXPECT_EQ(LinesSince(h, mark), (Lines{"Zed (10.1.2.3) deleted the registration of Zed [#1 web]"}));
}

// Timeout 2 means two minutes, and 121 seconds passes 120 by one. Settle lets the disconnect run.
// Only the first new line is checked, since a Closed line may follow it.
TEST(AdminLog, AnIdleDisconnectSaysSo) {
  Settings s;
  s.Timeout = 2;
  EngineHarness h(s);
  h.LoggedIn("quiet", "10.0.0.9");
  const std::size_t mark = h.log.lines.size();
  h.clock.AdvanceSeconds(121);
  IdleSweep(h.state());
  h.Settle();
  const Lines lines = LinesSince(h, mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Disconnected 10.0.0.9 (quiet) after 2 idle minutes [#1 tcp]");
}

}  // namespace
}  // namespace koru::test
