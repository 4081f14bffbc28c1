// koruchat's logic: the room kept across a reconnect, the
// commands that said the wrong thing (/topic, /passwd, renames, /info,
// registration, /quit), the end of a script, and the features that irssi and
// weechat users look for (windows with an activity list, /query, /ignore,
// aliases, completion of rooms and of "nick:").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_client.h"
#include "feed_client.h"
#include "options.h"

namespace koru::chat {
namespace {

// The tables of wire bytes below are laid out by hand.
// clang-format off
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

ChatClient LoggedIn(const std::string& colour = "") {
  ChatClient c;
  c.ConnectionUp();
  c.Input("/nick me");
  Feed(c, MsgLogin, 0, 0, colour);
  return c;
}

// Logged in and in Lobby, then Den (current), each with ann.
ChatClient InTwoRooms(bool windows) {
  ChatClient c = LoggedIn();
  c.SetWindows(windows);
  for (const char* room : {"Lobby", "Den"}) {
    Feed(c, MsgJoinRoom, 0, 0, room + "\x01" "FFFFFF"s);
    Feed(c, MsgRoomEvent, EvtMemberPresent, 0, "\x00"s + room + "\x01" "ann\x01" "00FF00\x01" "0");
    Feed(c, MsgRoomEvent, EvtJoined, 0, "\x00"s + room + "\x01me\x01" "000000\x01" "2");
  }
  return c;
}

Outcome Said(ChatClient& c, const std::string& room, const std::string& text) {
  return Feed(c, MsgRoomEvent, EvtRoomText, 0, "\x00"s + room + "\x01" "ann\x01" "00FF00\x01" + text);
}

TEST(KoruchatIssue24, TheCurrentRoomStaysAcrossAReconnect) {
  ChatClient c = InTwoRooms(false);
  c.Input("/room Lobby");
  c.ConnectionLost();
  c.ConnectionUp();
  Feed(c, MsgHello, 0, 0, "3.263");
  Feed(c, MsgLogin, 0, 0, "");
  Feed(c, MsgJoinRoom, 0, 0, "Lobby\x01" "FFFFFF");
  Feed(c, MsgJoinRoom, 0, 0, "Den\x01" "FFFFFF");
  EXPECT_EQ(c.CurrentRoom(), "Lobby");
  EXPECT_THAT(c.Input("hello").Requests, ElementsAre("\x03\x00Lobby\x01hello\x1f"s));
  // A room closed meanwhile: the first one entered is current, and a later
  // /join makes its room current as ever.
  c.Input("/room Den");
  c.ConnectionLost();
  c.ConnectionUp();
  Feed(c, MsgHello, 0, 0, "3.263");
  Feed(c, MsgLogin, 0, 0, "");
  Feed(c, MsgJoinRoom, 0, 0, "Lobby\x01" "FFFFFF");
  Feed(c, MsgJoinRoom, 0, ResRoomClosed, "Den\x01");
  EXPECT_EQ(c.CurrentRoom(), "Lobby");
  Feed(c, MsgJoinRoom, 0, 0, "Pub\x01" "FFFFFF");
  EXPECT_EQ(c.CurrentRoom(), "Pub");
}

TEST(KoruchatIssue24, ScriptLinesWaitForARegistrationAndAProfileChange) {
  ChatClient c = LoggedIn();
  EXPECT_FALSE(c.AwaitingAnswer());
  c.Input("/register secret");
  EXPECT_TRUE(c.AwaitingAnswer());
  Feed(c, MsgAccount, SubRegister, 0, "");
  EXPECT_FALSE(c.AwaitingAnswer());
  c.Input("/passwd secret other");
  EXPECT_TRUE(c.AwaitingAnswer());
  Outcome read = Feed(c, MsgAccount, SubReadProfile, 0, "\x01\x01\x01" "0");
  EXPECT_EQ(read.Requests.size(), 1u);
  EXPECT_TRUE(c.AwaitingAnswer());  // the change itself
  EXPECT_THAT(Feed(c, MsgAccount, SubChangeProfile, 0, "").Lines, ElementsAre("Password changed."));
  EXPECT_FALSE(c.AwaitingAnswer());
}

TEST(KoruchatIssue24, SyncIsAnsweredInSilence) {
  ChatClient c = LoggedIn();
  Outcome sync = c.Sync();
  EXPECT_THAT(sync.Requests, ElementsAre("\x17\x00me\x1f"s));
  EXPECT_FALSE(c.Settled());
  EXPECT_THAT(Feed(c, MsgWhois, 0, 0, "me\x01" "000000\x01" "0\x01\x01" "0\x01\x01\x01\x01\x01").Lines, IsEmpty());
  EXPECT_TRUE(c.Settled());
  // Not logged in, the answer is "not logged in", also in silence.
  ChatClient guest;
  guest.ConnectionUp();
  guest.Sync();
  EXPECT_THAT(Feed(guest, MsgWhois, 0, ResNotLoggedIn, "").Lines, IsEmpty());
  EXPECT_TRUE(guest.Settled());
}

TEST(KoruchatIssue24, CommandsSayWhatTheyDo) {
  ChatClient c = InTwoRooms(false);
  // /topic alone shows the topic; -clear clears it.
  EXPECT_THAT(c.Input("/topic").Requests, ElementsAre("\x06\x00" "Den\x1f"s));
  EXPECT_THAT(Feed(c, MsgRoomInfo, '1', 0, "Den\x01" "Darts\x01" "FFFFFF\x01" "2\x01" "0\x01" "0\x01" "0\x01" "0").Lines,
              ElementsAre("[Den] Topic: Darts"));
  EXPECT_THAT(c.Input("/topic -clear").Requests, ElementsAre("\x04\x08" "Den\x01\x01\x01\x01\x01\x1f"s));
  EXPECT_THAT(c.Input("/topic Chess").Requests, ElementsAre("\x04\x08" "Den\x01" "Chess\x01\x01\x01\x01\x1f"s));
  // /info of a room the user is not in: what the room list says.
  Feed(c, MsgServerInfo, InfoRooms, 0, "Chess\x01" "Kings\x01" "FFFFFF\x01" "1\x01" "4\x01" "0\x01" "1\x01" "0\x02");
  EXPECT_THAT(c.Input("/info chess").Lines,
              ElementsAre("Room (you are not in it): Chess - 1 member of 4, closed, topic: Kings"));
  EXPECT_THAT(c.Input("/info Attic").Lines, ElementsAre("No room Attic in the room list (it may be hidden)."));
  // The server's registration password.
  c.Input("/register bob pw");
  EXPECT_THAT(Feed(c, MsgAccount, SubRegister, ResWrongPassword, "").Lines,
              ElementsAre(HasSubstr("this server registers only with its registration password")));
  // /quit with a message says that it goes nowhere.
  Outcome quit = c.Input("/quit see you");
  EXPECT_TRUE(quit.Quit);
  EXPECT_THAT(quit.Lines, ElementsAre("The chat has no parting message: leaving without it."));
}

TEST(KoruchatIssue24, PasswordAndProfileChangesSayWhichAndWhy) {
  ChatClient c = LoggedIn("00FF00");
  c.Input("/passwd wrong new");
  EXPECT_THAT(Feed(c, MsgAccount, SubReadProfile, ResWrongPassword, "").Lines,
              ElementsAre("Password not changed: wrong password (the old one is needed first)."));
  c.Input("/profile pw a | b | c");
  Feed(c, MsgAccount, SubReadProfile, 0, "\x01\x01\x01" "0");
  EXPECT_THAT(Feed(c, MsgAccount, SubChangeProfile, 0, "").Lines, ElementsAre("Profile saved."));
  c.Input("/profile pw");
  EXPECT_THAT(Feed(c, MsgAccount, SubReadProfile, 0, "a\x01" "b\x01" "c\x01" "0").Lines, ElementsAre("Profile: a | b | c"));
}

TEST(KoruchatIssue24, AnotherUsersRenameIsNoNewUser) {
  ChatClient c = InTwoRooms(false);
  Feed(c, MsgServerInfo, InfoUsers, 0, "ann\x01" "000000\x01" "0\x02" "bo\x01" "000000\x01" "0\x02");
  // ann shares a room: the room said it, the user list says nothing more.
  Feed(c, MsgRoomEvent, EvtRenamed, 0, "\x00" "Den\x01" "anna\x01" "000000\x01" "ann\x01" "0"s);
  Feed(c, MsgUserList, SubUnlisted, 0, "ann");
  EXPECT_THAT(Feed(c, MsgUserList, SubListed, 0, "anna\x01" "000000\x01" "0").Lines, IsEmpty());
  // A new user is still a new user.
  EXPECT_THAT(Feed(c, MsgUserList, SubListed, 0, "cy\x01" "000000\x01" "0").Lines, ElementsAre("cy is online."));
}

TEST(KoruchatIssue24, WindowsHoldTheLinesOfOtherRoomsUntilTheyAreCurrent) {
  ChatClient c = InTwoRooms(true);
  EXPECT_EQ(c.Prompt(), "[2:Den] me> ");
  EXPECT_THAT(Said(c, "Den", "here").Lines, ElementsAre("[Den] <ann> here"));
  Outcome held = Said(c, "Lobby", "hi me, look");
  EXPECT_THAT(held.Lines, IsEmpty());
  EXPECT_TRUE(held.Alert);  // a mention, even held
  ASSERT_EQ(held.RoomLines.size(), 1u);  // for the room's log
  EXPECT_EQ(held.RoomLines[0].first, "Lobby");
  Said(c, "Lobby", "second");
  EXPECT_EQ(c.Prompt(), "[2:Den] me [Act: 1!]> ");
  EXPECT_THAT(c.Input("/window").Lines, ElementsAre("  1: Lobby - 2 new lines, a mention", "  2: Den (current)"));

  Outcome switched = c.Input("/window 1");
  EXPECT_THAT(switched.Lines, ElementsAre("Talking in Lobby now.", "--- 2 new lines in Lobby ---"));
  EXPECT_THAT(switched.Released, ElementsAre("[Lobby] <ann> hi me, look", "[Lobby] <ann> second"));
  EXPECT_EQ(c.Prompt(), "[1:Lobby] me> ");
  EXPECT_THAT(c.Input("/window 3").Lines, ElementsAre("No window 3: 2 windows open (/window lists them)."));
  // Private messages are shown in every window, and ring.
  Outcome privately = Feed(c, MsgPersonal, PersonalPrivate, 0, "\x00" "ann\x01" "00FF00\x01psst"s);
  EXPECT_THAT(privately.Lines, ElementsAre("*ann* psst"));
  EXPECT_TRUE(privately.Alert);
  // Without windows (a script), every line is shown at once.
  ChatClient plain = InTwoRooms(false);
  EXPECT_THAT(Said(plain, "Lobby", "hi").Lines, ElementsAre("[Lobby] <ann> hi"));
  EXPECT_EQ(plain.Prompt(), "[Den] me> ");
}

TEST(KoruchatIssue24, QueryIgnoreAndAliases) {
  ChatClient c = InTwoRooms(false);
  EXPECT_THAT(c.Input("/query ann").Lines, ElementsAre("Plain lines go to ann privately now (/query alone ends it)."));
  EXPECT_EQ(c.Prompt(), "[Den] me -> ann> ");
  EXPECT_THAT(c.Input("psst").Requests, ElementsAre("\x18\x00" "ann\x01psst\x1f"s));
  EXPECT_THAT(c.Input("/query").Lines, ElementsAre("Plain lines go to Den again, no longer to ann."));
  EXPECT_THAT(c.Input("hi").Requests, ElementsAre("\x03\x00" "Den\x01hi\x1f"s));

  c.Input("/ignore ANN");
  EXPECT_THAT(Said(c, "Den", "noise").Lines, IsEmpty());
  EXPECT_THAT(Feed(c, MsgPersonal, PersonalPrivate, 0, "\x00" "ann\x01" "00FF00\x01psst"s).Lines, IsEmpty());
  EXPECT_THAT(c.Input("/ignore").Lines, ElementsAre("Ignored: ANN."));
  c.Input("/unignore ann");
  EXPECT_THAT(Said(c, "Den", "back").Lines, ElementsAre("[Den] <ann> back"));

  EXPECT_THAT(c.Input("/j lobby").Lines, ElementsAre("You are in Lobby already; talking there now."));
  EXPECT_THAT(c.Input("/names").Lines, ElementsAre("2 members in Lobby: ann, me (owner)"));
  EXPECT_THAT(c.Input("/part").Lines, ElementsAre("You left Lobby."));
  EXPECT_TRUE(c.Input("/clear").Clear);
}

TEST(KoruchatIssue24, CompletesRoomsAfterRoomCommandsAndNickColonFirst) {
  ChatClient c = InTwoRooms(false);
  Feed(c, MsgServerInfo, InfoRooms, 0, "Chess\x01\x01" "FFFFFF\x01" "1\x01" "0\x01" "0\x01" "0\x01" "0\x02" "Lobby\x01\x01" "FFFFFF\x01" "2\x01" "0\x01" "0\x01" "0\x01" "0\x02");
  EXPECT_THAT(c.Complete("/join C"), ElementsAre("Chess"));
  EXPECT_THAT(c.Complete("/j l"), ElementsAre("Lobby"));
  EXPECT_THAT(c.Complete("/window"), ElementsAre("/window"));
  EXPECT_THAT(c.Complete("/invite ann D"), ElementsAre("Den"));
  EXPECT_THAT(c.Complete("/invite a"), ElementsAre("ann"));
  EXPECT_THAT(c.Complete("a"), ElementsAre("ann:"));
  EXPECT_THAT(c.Complete("hi a"), ElementsAre("ann"));
}

TEST(KoruchatIssue24, TheTlsPortIsTheDefaultWithTls) {
  EXPECT_EQ(ParseOptions({"--tls"}).Values.Port, "1996");
  EXPECT_EQ(ParseOptions({"--tls", "h", "2000"}).Values.Port, "2000");
  EXPECT_EQ(ParseOptions({}).Values.Port, "1995");
  EXPECT_FALSE(ParseOptions({"--no-bell", "--log"}).Values.Bell);
  EXPECT_TRUE(ParseOptions({"--log"}).Values.Log);
}

// clang-format on
}  // namespace
}  // namespace koru::chat
