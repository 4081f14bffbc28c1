// Admission, login, nickname changes and the server information of a connection.
#include <gtest/gtest.h>

#include "engine_harness.h"
#include "wire.h"

namespace koru::test {
namespace {

// Builds the login text, nickname, 0x01, password. With the default the text ends right after the
// 0x01.
std::string Login(std::string_view nickname, std::string_view password = "") {
  return std::string(nickname) + '\x01' + std::string(password);
}

// The greeting is MsgHello with ResOk and the version text. Quiet confirms that nothing else was
// queued after it.
TEST(Admission, GreetsAnAdmittedConnectionWithTheVersion) {
  EngineHarness h;
  Client& c = h.Connect();
  EXPECT_TRUE(c.admitted);
  EXPECT_EQ(c.Next(), (Message{MsgHello, 0, ResOk, "3.263"}));
  EXPECT_TRUE(c.Quiet());
  EXPECT_EQ(h.log.lines.back(), "Incoming user connection from 127.0.0.1 - User connections: 1 [#1 tcp]");
}

TEST(Admission, MakesEveryTestAndSendsEachRefusal) {
  struct Case {
    int32_t maxUsers;
    std::vector<std::string> ipList;
    std::vector<uint8_t> reasons;  // for the third connection
  };
  const Case cases[] = {
      {2, {}, {ResFull}},
      {0, {"D127.*.*.*"}, {ResAddressRefused}},
      {2, {"D127.0.0.1"}, {ResFull, ResAddressRefused}},
      {0, {"A127.0.0.1", "D*.*.*.*"}, {}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.MaxUsers = c.maxUsers;
    EngineHarness h(s);
    h.Connect("10.0.0.1");
    h.Connect("10.0.0.2");
    h.state().Config.UserIPList = c.ipList;
    Client& third = h.Connect("127.0.0.1");
    std::vector<uint8_t> got;
    // A refused connection receives only disconnects; the hello is allowed only when no reason is
    // expected.
    for (const auto& m : third.TakeAll()) {
      if (m.code == MsgDisconnect) got.push_back(m.result);
      EXPECT_TRUE(m.code == MsgDisconnect || (c.reasons.empty() && m.code == MsgHello));
    }
    EXPECT_EQ(got, c.reasons);
    EXPECT_EQ(third.admitted, c.reasons.empty());
    EXPECT_EQ(third.connection->disconnected, !c.reasons.empty());
  }
}

// A refused connection writes exactly three lines. "not logged in" stands where a nickname would
// go, and the count returns to 0.
TEST(Admission, ARefusedConnectionLogsBothLinesWithItsPlaceholder) {
  Settings s;
  s.UserIPList = {"D*.*.*.*"};
  EngineHarness h(s);
  h.Connect("192.168.1.5");
  ASSERT_EQ(h.log.lines.size(), 3u);
  EXPECT_EQ(h.log.lines[0], "Incoming user connection from 192.168.1.5 - User connections: 1 [#1 tcp]");
  EXPECT_EQ(h.log.lines[1],
            "Refused user connection from 192.168.1.5 - address denied by the IP list [#1 tcp]");
  EXPECT_EQ(h.log.lines[2],
            "Closed user connection for 192.168.1.5 (not logged in) - User connections: 0 [#1 tcp]");
  EXPECT_TRUE(h.state().OnlineUsers.empty());
}

// Each request uses sub 9 and room-like text. The refusal always comes back with sub 0 and empty
// text, whatever was sent.
TEST(Dispatch, RequestsThatNeedALoginAreRefusedBeforeIt) {
  EngineHarness h;
  Client& c = h.Connect();
  c.Clear();
  for (uint8_t code : {MsgJoinRoom, MsgInvite, MsgAddressNote, MsgRoomText, MsgRoomSettings, MsgRoomInfo,
                       MsgHidden, MsgRoomRights, MsgAway, MsgKick, MsgLeaveRoom, MsgColour, MsgMute, MsgBan,
                       MsgKickUser, MsgWhois, MsgPrivate}) {
    h.Send(c, code, 9, "Lobby\x01x");
    EXPECT_EQ(c.Next(), (Message{code, 0, ResNotLoggedIn, ""})) << int(code);
  }
  h.Send(c, MsgAccount, SubReadProfile, "0");
  EXPECT_EQ(c.Next(), (Message{MsgAccount, 0, ResNotLoggedIn, ""}));
  // Codes only the server sends, and unknown ones, are ignored.
  for (uint8_t code : {5, 10, 11, 14, 15, 19, 25, 27, 200}) h.Send(c, code, 0, "x");
  // Quiet proves that none of the ignored codes queued a reply.
  EXPECT_TRUE(c.Quiet());
}

// The clock moves five minutes. An empty message and a one-byte message leave LastActivity at the
// connect time. Any two bytes, even an unknown code, stamp the current time.
TEST(Dispatch, MessagesShorterThanTwoBytesDoNotCountAsActivity) {
  Settings s;
  EngineHarness h(s);
  Client& c = h.Connect();
  const OleDate connected = c.user->LastActivity;
  h.clock.AdvanceMinutes(5);
  c.user->HandleMessage("");
  c.user->HandleMessage("\x08");
  EXPECT_EQ(c.user->LastActivity, connected);
  c.user->HandleMessage(std::string("\x63\x00", 2));  // an unknown code still counts
  EXPECT_EQ(c.user->LastActivity, h.clock.now);
}

// A listing carries the nickname, the colour 000000 and a "0" field. The new user hears its own
// listing before ResOk. The watcher holds #1, so the log says #2.
TEST(Login, AGuestLogsInAndEveryOnlineUserHearsOfIt) {
  EngineHarness h;
  Client& watcher = h.LoggedIn("watcher");
  Client& c = h.Connect();
  c.Clear();
  h.Send(c, MsgLogin, 0, Login("alice"));
  const Message listed{MsgUserList, SubListed, 0, Fields({"alice", "000000", "0"})};
  EXPECT_EQ(watcher.TakeAll(), std::vector<Message>{listed});
  EXPECT_EQ(c.TakeAll(), (std::vector<Message>{listed, Message{MsgLogin, 0, ResOk, ""}}));
  EXPECT_EQ(h.log.lines[h.log.lines.size() - 2], "127.0.0.1 wants to log in as alice [#2 tcp]");
  EXPECT_EQ(h.log.lines.back(), "127.0.0.1 successfully logged in as alice [#2 tcp]");
}

// Watchers get the old name unlisted, then the new one listed. The renaming user gets three
// messages, of which only the final ResOk is checked here. The online table then holds bob and no
// longer alice.
TEST(Login, ARenameIsAnUnlistingThenAListingForEveryOnlineUser) {
  EngineHarness h;
  Client& watcher = h.LoggedIn("watcher");
  Client& c = h.LoggedIn("alice");
  h.Send(c, MsgLogin, 0, Login("bob"));
  const std::vector<Message> expected{Message{MsgUserList, SubUnlisted, 0, "alice"},
                                      Message{MsgUserList, SubListed, 0, Fields({"bob", "000000", "0"})}};
  EXPECT_EQ(watcher.TakeAll(), expected);
  auto own = c.TakeAll();
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[2], (Message{MsgLogin, 0, ResOk, ""}));
  EXPECT_TRUE(h.state().OnlineUsers.Contains("bob"));
  EXPECT_FALSE(h.state().OnlineUsers.Contains("alice"));
}

// 21 characters is refused while 20 passes (see below). Space, 0xA0 and 0x1F are refused; the 0x1F
// case expects no log line, so its log is not checked. "ALICE" and "BOB" show that the in-use test
// ignores case and counts the user's own name.
TEST(Login, RefusesBadNicknamesAndNamesInUseWithTheirLogLines) {
  EngineHarness h;
  h.LoggedIn("Alice");
  Client& c = h.LoggedIn("bob");
  struct Case {
    std::string nickname;
    uint8_t result;
    std::string logLine;
  };
  const Case cases[] = {
      {"", ResBadNickname, "Nickname is invalid ()"},
      {std::string(21, 'x'), ResBadNickname, "Nickname is invalid (" + std::string(21, 'x') + ")"},
      {"a b", ResBadNickname, "Nickname is invalid (a b)"},
      {"a\xA0"
       "b",
       ResBadNickname,
       "Nickname is invalid (a\xA0"
       "b)"},
      {"a\x1F", ResBadNickname, ""},
      {"ALICE", ResNicknameInUse, "Nickname is already in use (ALICE)"},
      {"bob", ResNicknameInUse, "Nickname is already in use (bob)"},
      {"BOB", ResNicknameInUse, "Nickname is already in use (BOB)"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.nickname);
    // Through the handler directly: a 0x1F can't travel inside a message, but
    // the rule refuses it all the same.
    c.user->HandleMessage(std::string("\x1A\x00", 2) + Login(t.nickname));
    // A refusal leaves the nickname unchanged, as the check after it confirms.
    EXPECT_EQ(c.Next(), (Message{MsgLogin, 0, t.result, ""}));
    if (!t.logLine.empty()) {
      EXPECT_EQ(h.log.lines.back(), t.logLine + " [#2 tcp]");
    }
    EXPECT_EQ(c.user->Nickname, "bob");
  }
  h.Send(c, MsgLogin, 0, Login(std::string(20, 'x')));
  EXPECT_EQ(c.TakeAll().back(), (Message{MsgLogin, 0, ResOk, ""}));
  // A name built from the bytes 0xFF and 0x21 is accepted.
  h.Send(c, MsgLogin, 0, Login("\xFF\x21"));
  EXPECT_EQ(c.TakeAll().back(), (Message{MsgLogin, 0, ResOk, ""}));
}

// Alice's account is found through "alice". The signed password text is refused in a form without
// the sign, in an empty form and in a form with a leading space, then accepted as "-937220471".
// Dora gets the password "0" for her digest 0 and is refused only as disabled. Four attempts at
// two lines each make the 8.
TEST(Login, RegisteredUsersNeedTheirDigestAndAnEnabledAccount) {
  EngineHarness h;
  UserRecord disabled = Registered("Dora", {.digest = 0});
  disabled.SetEnabled(false);
  h.state().RegisteredUsers.Adopt({Registered("Alice", {.colour = 0x00FF80}), disabled});
  Client& c = h.Connect();
  c.Clear();
  const std::size_t logLines = h.log.lines.size();
  struct Case {
    std::string login;
    uint8_t result;
  };
  for (const auto& t :
       {Case{Login("alice", "937220471"), ResWrongPassword}, Case{Login("alice", ""), ResWrongPassword},
        Case{Login("alice", " -937220471"), ResWrongPassword},
        Case{Login("Dora", "0"), ResAccountDisabled}}) {
    h.Send(c, MsgLogin, 0, t.login);
    EXPECT_EQ(c.Next(), (Message{MsgLogin, 0, t.result, ""})) << t.login;
  }
  // Each attempt logs its request and its refusal.
  EXPECT_EQ(h.log.lines.size(), logLines + 8);

  // The clock is advanced first so that LastLogin must be stamped at this login and not earlier.
  h.clock.AdvanceMinutes(1);
  h.Send(c, MsgLogin, 0, Login("alice", "-937220471"));
  const auto replies = c.TakeAll();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back(), (Message{MsgLogin, 0, ResOk, "00FF80"}));
  EXPECT_EQ(c.user->Colour, "00FF80");
  EXPECT_EQ(c.user->Account, h.state().RegisteredUsers.Find("Alice"));
  EXPECT_EQ(c.user->Account->LastLogin(), h.clock.now);
}

// A guest is refused with its request and refusal lines, while the registered Alice still logs in
// and receives her colour.
TEST(Login, OnlyRegisteredUsersMayLogInWhenTheSettingIsOn) {
  Settings s;
  s.OnlyRegistered = true;
  EngineHarness h(s);
  h.state().RegisteredUsers.Adopt({Registered("Alice", {.digest = 0})});
  Client& c = h.Connect();
  c.Clear();
  const std::size_t logLines = h.log.lines.size();
  h.Send(c, MsgLogin, 0, Login("guest"));
  EXPECT_EQ(c.Next(), (Message{MsgLogin, 0, ResRegisteredOnly, ""}));
  EXPECT_EQ(h.log.lines.size(), logLines + 2);
  h.Send(c, MsgLogin, 0, Login("Alice", "0"));
  EXPECT_EQ(c.TakeAll().back(), (Message{MsgLogin, 0, ResOk, "000000"}));
}

// An invisible account gets only ResOk with its colour: no listing for itself or the watcher.
// After the rename, Account is null and Hidden stays set.
TEST(Login, AnInvisibleAccountLogsInHiddenAndStaysHiddenOnRenames) {
  EngineHarness h;
  UserRecord invisible = Registered("Ghost", {.digest = 0, .colour = 0xABCDEF});
  invisible.SetInvisible(true);
  h.state().RegisteredUsers.Adopt({invisible});
  Client& watcher = h.LoggedIn("watcher");
  Client& c = h.Connect();
  c.Clear();
  h.Send(c, MsgLogin, 0, Login("Ghost", "0"));
  EXPECT_EQ(c.TakeAll(), std::vector<Message>{(Message{MsgLogin, 0, ResOk, "ABCDEF"})});
  EXPECT_TRUE(watcher.Quiet());
  EXPECT_TRUE(c.user->Hidden);
  // A hidden user who renames stays hidden; the user list hears nothing.
  h.Send(c, MsgLogin, 0, Login("Casper"));
  EXPECT_EQ(c.TakeAll(), std::vector<Message>{(Message{MsgLogin, 0, ResOk, ""})});
  EXPECT_TRUE(watcher.Quiet());
  // The guest keeps the colour of the account it left.
  EXPECT_EQ(c.user->Colour, "ABCDEF");
  EXPECT_EQ(c.user->Account, nullptr);
}

// The welcome is the chat name, 0x01, then every welcome line followed by CRLF, with the empty one
// kept. A system room value splits at its first comma into colour and topic, so the topic keeps
// its own comma. The five-digit colour 12345 shows as FFFFFF. Each room and user entry ends with
// 0x02, and the order is welcome, rooms, users.
TEST(Hello, AnswersWithNameWelcomeRoomsAndUsersInOrder) {
  Settings s;
  s.Chatname = "Test Chat";
  s.SystemRoomValues = {{"Lobby", "FF0000,Welcome, all"}, {"Quiet", "12345,Hi"}};
  EngineHarness h(s);
  h.state().WelcomeText = {"Hello", "", "there"};
  h.LoggedIn("alice");
  Client& c = h.Connect();
  c.Clear();
  h.Send(c, MsgHello, 0);
  const std::vector<Message> expected{
      {MsgServerInfo, InfoWelcome, 0, "Test Chat\x01Hello\r\n\r\nthere\r\n"},
      {MsgServerInfo, InfoRooms, 0,
       Fields({"Lobby", "Welcome, all", "FF0000", "0", "0", "1", "0", "0"}) + "\x02" +
           Fields({"Quiet", "Hi", "FFFFFF", "0", "0", "1", "0", "0"}) + "\x02"},
      {MsgServerInfo, InfoUsers, 0, Fields({"alice", "000000", "0"}) + "\x02"},
  };
  EXPECT_EQ(c.TakeAll(), expected);
}

// Interval 0 and -5 give three replies and 30 gives four, with the banners second. The banners
// read as the interval, a colon, then image=link pairs each ending in CRLF. An empty chat name
// leaves the welcome as a lone 0x01, and the users reply is empty with no one logged in.
TEST(Hello, SendsTheBannersOnlyWithAnIntervalAboveZero) {
  Settings s;
  s.Chatname = "";
  s.BannerList = {{"http://x/a.gif", "http://x"}, {"http://x/b.gif", "t"}};
  for (int32_t interval : {0, -5, 30}) {
    s.BannerInterval = interval;
    EngineHarness h(s);
    Client& c = h.Connect();
    c.Clear();
    h.Send(c, MsgHello, 0);
    const auto replies = c.TakeAll();
    ASSERT_EQ(replies.size(), interval > 0 ? 4u : 3u);
    EXPECT_EQ(replies[0], (Message{MsgServerInfo, InfoWelcome, 0, "\x01"}));
    if (interval > 0) {
      EXPECT_EQ(replies[1], (Message{MsgServerInfo, InfoBanners, 0,
                                     "30:http://x/a.gif=http://x\r\nhttp://x/b.gif=t\r\n"}));
    }
    EXPECT_EQ(replies.back(), (Message{MsgServerInfo, InfoUsers, 0, ""}));
  }
}

// Closing a listed user unlists it for the watcher. The Closed line names alice and counts the one
// connection left.
TEST(Cleanup, AListedUserLeavesTheListAndTheLog) {
  EngineHarness h;
  Client& watcher = h.LoggedIn("watcher");
  Client& c = h.LoggedIn("alice", "10.1.2.3");
  h.Close(c);
  EXPECT_EQ(watcher.TakeAll(), std::vector<Message>{(Message{MsgUserList, SubUnlisted, 0, "alice"})});
  EXPECT_EQ(h.log.lines.back(), "Closed user connection for 10.1.2.3 (alice) - User connections: 1 [#2 tcp]");
  EXPECT_FALSE(h.state().OnlineUsers.Contains("alice"));
}

}  // namespace
}  // namespace koru::test
