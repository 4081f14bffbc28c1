// The terminal client's logic: typed lines to request bytes, server messages to
// readable lines.
#include "chat_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace koru::chat {
namespace {

// The tables of wire bytes below are laid out by hand.
// clang-format off
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the raw bytes of one server message: code, sub and result as the first three bytes, then
// the text unchanged, with no terminator, because DecodeServerMessage takes a message that is
// already cut from the stream.
std::string Msg(uint8_t code, uint8_t sub, uint8_t result, const std::string& text) {
  return std::string{static_cast<char>(code), static_cast<char>(sub), static_cast<char>(result)} + text;
}

// Dereferences the decoded message without a check; this is sound here because Msg always supplies
// the three header bytes DecodeServerMessage needs.
Outcome Feed(ChatClient& c, uint8_t code, uint8_t sub, uint8_t result, const std::string& text) {
  return c.Receive(*DecodeServerMessage(Msg(code, sub, result, text)));
}

// A client logged in as "me" and standing in room "Lobby" with "ann".
// Logged in as a registered user (the reply carries a colour).
ChatClient InLobby() {
  // Each step below feeds the reply that the previous step waits for, so the order matters; the
  // tests copy the returned client rather than sharing one.
  ChatClient c;
  c.ConnectionUp();
  // The typed /nick only leaves a login pending; the nickname is taken from it when the login
  // reply arrives, as LoginAndRenameFollowTheReplies shows.
  c.Input("/nick me");
  Feed(c, MsgLogin, 0, 0, "000000");
  // The literal is split after "\x01" so that the hex escape cannot swallow the following hex
  // digits; the same split appears wherever a field after a separator starts with a hex digit.
  Feed(c, MsgJoinRoom, 0, 0, "Lobby\x01" "FFFFFF");
  // The "s" suffix makes a std::string literal, which keeps the leading zero byte; a plain char
  // pointer would end the text there.
  Feed(c, MsgRoomEvent, EvtMemberPresent, 0, "\x00Lobby\x01" "ann\x01" "000000\x01" "2"s);
  // The client's own join event ends the join; JoiningShowsWhoIsThere shows that this is where the
  // members gathered from earlier present events are printed.
  Feed(c, MsgRoomEvent, EvtJoined, 0, "\x00Lobby\x01me\x01" "000000\x01" "0"s);
  return c;
}

// Each typed line must yield exactly one request, compared byte for byte with its trailing
// terminator.
TEST(ChatClientInput, TypedLinesBecomeRequests) {
  struct Case {
    std::string line;
    std::string request;
  };
  // Password arguments such as "abc" go out as "-937220471", the digest text the PasswordDigest
  // table gives for "abc", never as the plain word. Room commands fill in the current room
  // "Lobby". The settings commands (/topic, /limit, /close, /open, /hidden, /roomcolour) each fill
  // a different field and leave the rest empty. A bare /hidden sends that field empty, while
  // "/hidden on" sends "1". /register without a nickname uses the client's own, "me". A doubled
  // slash sends the text with one slash.
  const std::vector<Case> cases = {
      {"hello all", "\x03\x00Lobby\x01hello all\x1f"s},
      {"//slash", "\x03\x00Lobby\x01/slash\x1f"s},
      {"/nick bob", "\x1a\x00" "bob\x01\x1f"s},
      {"/nick bob abc", "\x1a\x00" "bob\x01-937220471\x1f"s},
      {"/join Other Room", "\x00\x00Other Room\x1f"s},
      {"/msg ann hi there", "\x18\x00" "ann\x01hi there\x1f"s},
      {"/away lunch", "\x0d\x15lunch\x1f"s},
      {"/colour 00ff00", "\x12\x00" "00ff00\x1f"s},
      {"/whois ann", "\x17\x00" "ann\x1f"s},
      {"/WhoIs ann", "\x17\x00" "ann\x1f"s},  // commands are case-blind
      {"/MSG ann hi", "\x18\x00" "ann\x01hi\x1f"s},
      {"/topic Fish and chips", "\x04\x08Lobby\x01" "Fish and chips\x01\x01\x01\x01\x1f"s},
      {"/limit 12", "\x04\x20Lobby\x01\x01\x01" "12\x01\x01\x1f"s},
      {"/close", "\x04\x80Lobby\x01\x01\x01\x01" "1\x01\x1f"s},
      {"/open", "\x04\x80Lobby\x01\x01\x01\x01" "0\x01\x1f"s},
      {"/hidden", "\x04\x40Lobby\x01\x01\x01\x01\x01\x1f"s},
      {"/hidden on", "\x04\x40Lobby\x01\x01\x01\x01\x01" "1\x1f"s},
      {"/roomcolour 123ABC", "\x04\x10Lobby\x01\x01" "123ABC\x01\x01\x01\x1f"s},
      {"/info", "\x06\x00Lobby\x1f"s},
      {"/opmsg Quiet please", "\x03\x0dLobby\x01Quiet please\x1f"s},
      {"/op ann", "\x0c" "1Lobby\x01" "ann\x1f"s},
      {"/owner ann", "\x0c" "2Lobby\x01" "ann\x1f"s},
      {"/kick ann", "\x10\x00Lobby\x01" "ann\x1f"s},
      {"/kickuser ann", "\x16\x00" "ann\x1f"s},
      {"/kickuser ann 10", "\x16\x00" "ann\x01" "10\x1f"s},
      {"/register abc", "\x07\x0fme\x01-937220471\x01\x01\x01\x01" "0\x1f"s},
      {"/register other abc", "\x07\x0fother\x01-937220471\x01\x01\x01\x01" "0\x1f"s},
      {"/profile abc", "\x07\x10-937220471\x01\x01\x01\x01\x01\x1f"s},
      {"/unregister abc", "\x07\x12-937220471\x01\x01\x01\x01\x01\x1f"s},
      {"/leave", "\x11\x00Lobby\x1f"s},
      {"/hello", "\x08\x00\x1f"s},
      {"caf\xc3\xa9", "\x03\x00Lobby\x01" "caf\xe9\x1f"s},  // typed as UTF-8, sent as Windows-1252
  };
  // A fresh client for every case, so a pending login or a room change from one case cannot leak
  // into the next.
  for (const auto& c : cases) {
    ChatClient client = InLobby();
    Outcome out = client.Input(c.line);
    // ASSERT leaves the whole test, not just this case, so a wrong count also skips the remaining
    // cases; it keeps Requests[0] from being read out of range.
    ASSERT_EQ(out.Requests.size(), 1u) << c.line;
    EXPECT_EQ(out.Requests[0], c.request) << c.line;
  }
}

TEST(ChatClientInput, BadLinesSendNothingAndSayWhy) {
  struct Case {
    std::string line;
    std::string says;
  };
  // The checks are substrings of the first printed line only, so the wording around them may
  // change. "/nick has\x01control" is refused by the nickname rule, not by usage. "/room Nowhere"
  // names a room the client has not joined.
  const std::vector<Case> cases = {
      {"/frobnicate", "Unknown command /frobnicate"},
      {"/nick", "Usage: /nick"},
      {"/nick has\x01" "control", "1 to 20 characters"},
      {"/colour green", "Usage: /colour"},
      {"/limit many", "Usage: /limit"},
      {"/kickuser ann soon", "Usage: /kickuser"},
      {"/msg ann", "Usage: /msg"},
      {"/passwd onlyone", "Usage: /passwd"},
      {"/room Nowhere", "You are not in Nowhere"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "can't carry"},  // an emoji has no Windows-1252 byte
  };
  for (const auto& c : cases) {
    ChatClient client = InLobby();
    Outcome out = client.Input(c.line);
    EXPECT_TRUE(out.Requests.empty()) << c.line;
    // Guards the Lines[0] access below; an empty Lines would otherwise be indexed.
    ASSERT_FALSE(out.Lines.empty()) << c.line;
    EXPECT_THAT(out.Lines[0], HasSubstr(c.says)) << c.line;
  }
}

// Logged in but never joined: plain text counts as a room command, and each of these lines is
// refused locally.
TEST(ChatClientInput, RoomCommandsNeedARoom) {
  ChatClient c;
  c.ConnectionUp();
  c.Input("/nick me");
  // Unlike the reply in InLobby, this login reply carries no colour text.
  Feed(c, MsgLogin, 0, 0, "");
  for (const char* line : {"hello", "/topic x", "/kick ann", "/info", "/opmsg x"}) {
    Outcome out = c.Input(line);
    EXPECT_TRUE(out.Requests.empty()) << line;
    // ElementsAre with one matcher also requires that exactly one line is printed.
    EXPECT_THAT(out.Lines, ElementsAre(HasSubstr("no room"))) << line;
  }
}

// Every command shown in the help must be recognised; the command is typed bare, so usage
// complaints are fine and only "Unknown command" fails.
TEST(ChatClientInput, EveryListedCommandIsKnown) {
  for (const auto& help : ChatClient::HelpLines()) {
    // rfind at position 0 is a prefix test; only help lines starting with two spaces and a slash
    // describe a command.
    if (help.rfind("  /", 0) != 0) continue;
    // The first space from index 3 ends the command name. For "  /kickuser <nickname> [minutes]",
    // find returns 11 and 11 - 2 = 9 characters give "/kickuser". With no space, npos - 2 is huge
    // and substr takes the rest of the line.
    const std::string command = help.substr(2, help.find(' ', 3) - 2);
    ChatClient client = InLobby();
    Outcome out = client.Input(command);
    for (const auto& line : out.Lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("Unknown command"))) << command;
  }
}

// The decision comes from the command and its word count, not from the word "password": /nick
// counts only with a second argument.
TEST(ChatClientInput, PasswordLinesStayOutOfHistory) {
  EXPECT_TRUE(HoldsPassword("/nick bob secret"));
  EXPECT_FALSE(HoldsPassword("/nick bob"));
  EXPECT_TRUE(HoldsPassword("/register secret"));
  EXPECT_TRUE(HoldsPassword("/passwd a b"));
  EXPECT_TRUE(HoldsPassword("/profile a"));
  EXPECT_TRUE(HoldsPassword("/unregister a"));
  EXPECT_FALSE(HoldsPassword("my password is swordfish"));
}

// Works without ConnectionUp. The greeting prints the server version and a /nick hint, and sends
// the same request bytes that a typed "/hello" produces.
TEST(ChatClientReceive, GreetingAsksForTheServerInformation) {
  ChatClient c;
  Outcome out = Feed(c, MsgHello, 0, 0, "3.263");
  EXPECT_THAT(out.Lines, ElementsAre(HasSubstr("server version 3.263"), HasSubstr("/nick")));
  EXPECT_THAT(out.Requests, ElementsAre("\x08\x00\x1f"s));
}

// Every case is fed to a fresh lobby client and must print exactly this one line.
TEST(ChatClientReceive, ServerMessagesReadAsWords) {
  struct Case {
    std::string message;
    std::string line;
  };
  // Cases with actor ann and actor bo carrying the same text "* ann waves" show that the action
  // form is used only when the text starts with "* " and the actor's own name; otherwise the text
  // is printed after <actor>. The last two cases show the escape byte printed as '?' and
  // Windows-1252 bytes from the server printed as UTF-8.
  const std::vector<Case> cases = {
      {Msg(26, 0, 5, ""), "Login as me refused: nickname in use."},
      {Msg(26, 0, 4, ""), "Login as me refused: wrong password."},
      {Msg(26, 0, 1, ""), "Login as me refused: nickname not allowed."},
      {Msg(26, 0, 20, ""), "Login as me refused: account disabled."},
      {Msg(0, 0, 3, "Full"), "Can't enter Full: the room is full."},
      {Msg(0, 0, 8, "Priv"), "Can't enter Priv: the room is closed (invitation only)."},
      {Msg(0, 0, 7, "Lobby"), "Can't enter Lobby: your address is banned there."},
      {Msg(0, 0, 19, ""), "No new room: the server has too many rooms."},
      {Msg(3, 0, 18, "Lobby"), "You are muted in Lobby."},
      {Msg(24, 0, 15, "zed"), "No such user: zed."},
      {Msg(24, 0, 0, "ann\x01" "00FF00\x01hi"), "-> *ann* hi"},
      {Msg(24, 6, 0, "ann\x01lunch\x01"), "ann is away: lunch"},
      {Msg(1, 0, 0, "Lobby\x01zed"), "Invited zed into Lobby."},
      {Msg(1, 0, 17, "Lobby"), "Not permitted to invite into Lobby."},
      {Msg(12, 0, 15, "Lobby\x01zed"), "No such member: zed."},
      {Msg(21, 0, 15, "Lobby\x01zed"), "No such user: zed."},
      {Msg(16, 0, 17, "Lobby"), "Not permitted in Lobby."},
      {Msg(4, 0, 17, "Lobby"), "Not permitted to change the settings of Lobby."},
      {Msg(15, 0, 11, ""), "Disconnected by the server: idle too long."},
      {Msg(15, 0, 10, "op"), "Disconnected by the server: disconnected by a server operator (op)."},
      {Msg(15, 0, 13, ""), "Disconnected by the server: server shutting down."},
      {Msg(17, 0, 14, ""), "Not logged in: log in first with /nick <nickname>."},
      {Msg(22, 0, 17, ""), "Not permitted: only server operators may disconnect users."},
      {Msg(7, 15, 6, ""), "Registration refused: nickname already registered."},
      {Msg(7, 15, 0, ""), "Nickname registered."},
      {Msg(7, 18, 0, ""), "Your registration is deleted; you go on as a guest."},
      {Msg(9, '1', 0, ""), "You are hidden from the user list."},
      {Msg(23, 0, 15, "nobody"), "No such user: nobody."},
      {Msg(5, 0, 0, "\x00" "ann\x01" "000000\x01psst"s), "*ann* psst"},
      {Msg(5, 1, 0, "\x00" "ann\x01" "000000\x01Secret"s), "ann invites you into Secret (/join to accept)."},
      {Msg(5, 3, 0, "\x00" "ann\x01" "000000\x01" "127.0.0.1\x01" "call me"s),
       "Note from ann (address 127.0.0.1): call me"},
      {Msg(14, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "000000\x01hi"s), "[Lobby] <ann> hi"},
      {Msg(14, EvtRoomText, 0, "\x0dLobby\x01" "ann\x01" "000000\x01" "stop"s), "[Lobby] <ann> (operator) stop"},
      {Msg(14, EvtJoined, 0, "\x00Lobby\x01zed\x01" "000000\x01" "0"s), "[Lobby] zed entered (member)."},
      {Msg(14, EvtLeft, 0, "\x00Lobby\x01" "ann\x01" "000000\x01"s), "[Lobby] ann left."},
      {Msg(14, EvtAway, 0, "1Lobby\x01" "ann\x01" "000000\x01lunch\x01" "4"s), "[Lobby] ann is away: lunch"},
      {Msg(14, EvtAway, 0, "0Lobby\x01" "ann\x01" "000000\x01lunch\x01" "2"s), "[Lobby] ann is back."},
      {Msg(14, EvtBan, 0, "1Lobby\x01" "ann\x01" "000000\x01zed"s), "[Lobby] ann banned the address of zed from this room until it closes."},
      {Msg(15, 0, 9, ""), "Disconnected by the server: your address is banned from the server for a while."},
      {Msg(14, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "000000\x01* ann waves"s), "[Lobby] * ann waves"},
      {Msg(14, EvtRoomText, 0, "\x00Lobby\x01" "bo\x01" "000000\x01* ann waves"s), "[Lobby] <bo> * ann waves"},
      {Msg(7, 16, 0, "\x01\x01\x01" "0"), "Profile: (empty)"},
      {Msg(14, EvtKickedOut, 0, "\x00Lobby\x01op\x01" "000000\x01zed"s), "[Lobby] op disconnected zed from the server."},
      {Msg(14, EvtColour, 0, "\x00Lobby\x01" "ann\x01" "FF0000\x01"s), "[Lobby] ann changed colour to FF0000."},
      {Msg(14, EvtMute, 0, "1Lobby\x01" "ann\x01" "000000\x01zed"s), "[Lobby] ann muted zed."},
      {Msg(14, EvtMute, 0, "0Lobby\x01" "ann\x01" "000000\x01zed"s), "[Lobby] ann unmuted zed."},
      {Msg(14, EvtKick, 0, "\x00Lobby\x01" "ann\x01" "000000\x01zed"s), "[Lobby] ann kicked zed out."},
      {Msg(14, EvtRenamed, 0, "\x00Lobby\x01" "anna\x01" "000000\x01" "ann\x01" "2"s), "[Lobby] ann is now known as anna."},
      {Msg(14, EvtRights, 0, "\x07Lobby\x01" "ann\x01" "000000\x01me\x01" "1"s), "[Lobby] ann made me an operator."},
      {Msg(14, EvtRights, 0, "\x0aLobby\x01\x01\x01" "ann\x01" "1"s), "[Lobby] ann is now operator."},
      {Msg(14, EvtRights, 0, "\x0cLobby\x01\x01\x01" "op\x01" "0"s), "[Lobby] op is no longer a server operator."},
      {Msg(14, EvtSettings, 0, "\xa8Lobby\x01" "ann\x01" "000000\x01Lobby\x01" "Fish\x01" "FFFFFF\x01" "2\x01" "5\x01" "0\x01" "1\x01" "0"s),
       "[Lobby] ann changed the room: topic Fish; limit 5; closed."},
      {Msg(14, EvtKnock, 0, "\x00Lobby\x01\x01\x01zed"s), "[Lobby] zed was refused entry."},
      // Control bytes from the server never reach the terminal.
      {Msg(14, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "000000\x01\x1b[2Jgone"s), "[Lobby] <ann> ?[2Jgone"},
      {Msg(14, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "000000\x01" "caf\xe9 \x80"s), "[Lobby] <ann> caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    ChatClient client = InLobby();
    client.Input("/nick me");  // a pending login for the 26 replies
    // The raw bytes go through DecodeServerMessage, as they would off the wire.
    Outcome out = client.Receive(*DecodeServerMessage(c.message));
    // ElementsAre with one element: any extra line fails the case.
    EXPECT_THAT(out.Lines, ElementsAre(c.line)) << c.line;
  }
}

// Room state follows join replies and events, and room names are matched regardless of letter
// case.
TEST(ChatClientReceive, KeepsRoomsAndMembers) {
  ChatClient c = InLobby();
  EXPECT_EQ(c.CurrentRoom(), "Lobby");
  // "lobby" finds the room joined as "Lobby"; members come out with ann first, matching the order
  // in which they were reported.
  EXPECT_THAT(c.Members("lobby"), ElementsAre("ann", "me"));
  Feed(c, MsgRoomEvent, EvtJoined, 0, "\x00Lobby\x01zed\x01" "000000\x01" "0"s);
  // A rename replaces ann with anna in the same place, so after zed leaves the order is still
  // anna, me.
  Feed(c, MsgRoomEvent, EvtRenamed, 0, "\x00Lobby\x01" "anna\x01" "000000\x01" "ann\x01" "2"s);
  Feed(c, MsgRoomEvent, EvtLeft, 0, "\x00Lobby\x01zed\x01" "000000\x01"s);
  EXPECT_THAT(c.Members("Lobby"), ElementsAre("anna", "me"));
  // Joining a second room makes it the current one, and the prompt shows it.
  Feed(c, MsgJoinRoom, 0, 0, "Back\x01" "FFFFFF");
  EXPECT_EQ(c.CurrentRoom(), "Back");
  EXPECT_EQ(c.Prompt(), "[Back] me> ");
  // Being kicked out of the current room falls back to the other joined room.
  Outcome out = Feed(c, MsgPersonal, PersonalKicked, 0, "\x00" "ann\x01" "000000\x01" "Back"s);
  EXPECT_THAT(out.Lines, ElementsAre("ann put you out of Back."));
  EXPECT_THAT(c.JoinedRooms(), ElementsAre("Lobby"));
  EXPECT_EQ(c.CurrentRoom(), "Lobby");
  // The room is dropped as soon as /leave is typed, without waiting for a reply; with no room
  // left, the prompt shows only the nickname.
  out = c.Input("/leave");
  EXPECT_TRUE(c.JoinedRooms().empty());
  EXPECT_EQ(c.Prompt(), "me> ");
}

// Present events are only collected; the client's own join prints them as one line, in the order
// they arrived.
TEST(ChatClientReceive, JoiningShowsWhoIsThere) {
  ChatClient c;
  c.ConnectionUp();
  c.Input("/nick me");
  Feed(c, MsgLogin, 0, 0, "");
  Feed(c, MsgJoinRoom, 0, 0, "Lobby\x01" "FFFFFF");
  Feed(c, MsgRoomEvent, EvtMemberPresent, 0, "\x00Lobby\x01" "ann\x01" "000000\x01" "2"s);
  Feed(c, MsgRoomEvent, EvtMemberPresent, 0, "\x00Lobby\x01" "bo\x01" "000000\x01" "0"s);
  Outcome out = Feed(c, MsgRoomEvent, EvtJoined, 0, "\x00Lobby\x01me\x01" "000000\x01" "0"s);
  EXPECT_THAT(out.Lines, ElementsAre("[Lobby] You are in as member; also here: ann, bo."));
}

// Two logins are pending in typing order: the first reply answers "taken" and the second answers
// "ann abc".
TEST(ChatClientReceive, LoginAndRenameFollowTheReplies) {
  ChatClient c;
  c.ConnectionUp();
  EXPECT_EQ(c.Prompt(), "(not logged in)> ");
  c.Input("/nick taken");
  c.Input("/nick ann abc");
  EXPECT_THAT(Feed(c, MsgLogin, 0, ResNicknameInUse, "").Lines, ElementsAre("Login as taken refused: nickname in use."));
  // A refused login leaves the nickname unset.
  EXPECT_EQ(c.Nickname(), "");
  // A login reply that carries a colour is read as a registered login.
  EXPECT_THAT(Feed(c, MsgLogin, 0, 0, "00FF00").Lines,
              ElementsAre("You are logged in as ann (registered, colour 00FF00)."));
  EXPECT_EQ(c.Nickname(), "ann");
}

// Server lists are kept in the client, and /users and /rooms print from them, so later listed and
// unlisted updates change what they show.
TEST(ChatClientReceive, ServerListsAreKept) {
  ChatClient c;
  // Items are ended by "\x02" and each holds the eight room fields that DecodeRoomDescription
  // reads.
  Feed(c, MsgServerInfo, InfoRooms, 0,
       "Lobby\x01\x01" "FFFFFF\x01" "2\x01" "0\x01" "1\x01" "0\x01" "0\x02" "Chess\x01" "Kings\x01" "FFFFFF\x01" "1\x01" "4\x01" "0\x01" "1\x01" "0\x02");
  Outcome users = Feed(c, MsgServerInfo, InfoUsers, 0, "ann\x01" "000000\x01" "3\x02" "bo\x01" "000000\x01" "4\x02");
  EXPECT_THAT(users.Lines, ElementsAre("2 users online: ann, bo"));
  Outcome online = Feed(c, MsgUserList, SubListed, 0, "cy\x01" "000000\x01" "0");
  EXPECT_THAT(online.Lines, ElementsAre("cy is online."));
  // Removes bo; the next line removes Lobby by its lower-case name, so only Chess is left.
  Feed(c, MsgUserList, SubUnlisted, 0, "bo");
  Feed(c, MsgRoomList, SubUnlisted, 0, "lobby");
  EXPECT_THAT(c.Input("/users").Lines, ElementsAre("2 users listed:", "  ann (server operator)", "  cy"));
  EXPECT_THAT(c.Input("/rooms").Lines,
              ElementsAre("1 room listed:", "  Chess - 1 member of 4, closed, topic: Kings"));
  // A user listed again is added at the end, after cy.
  Feed(c, MsgUserList, SubListed, 0, "bo\x01" "000000\x01" "4");
  EXPECT_THAT(c.Input("/users").Lines, ElementsAre("3 users listed:", "  ann (server operator)", "  cy", "  bo (away)"));
}

// The text before "\x01" is the server name; the rest is split at CRLF, each piece indented by two
// spaces, and the final CRLF adds no empty line.
TEST(ChatClientReceive, WelcomeTextIsOneLinePerLine) {
  ChatClient c;
  Outcome out = Feed(c, MsgServerInfo, InfoWelcome, 0, "My Chat\x01Hello\r\nBe nice\r\n");
  EXPECT_THAT(out.Lines, ElementsAre("Welcome to My Chat", "  Hello", "  Be nice"));
}

// Changing the password or profile is done in two steps: the client first reads the profile with
// the old digest, then sends the change from the reply.
TEST(ChatClientReceive, PasswordChangeReadsTheProfileFirst) {
  ChatClient c = InLobby();
  Outcome asked = c.Input("/passwd abc a");
  EXPECT_THAT(asked.Requests, ElementsAre("\x07\x10-937220471\x01\x01\x01\x01\x01\x1f"s));
  // The reply prints nothing and triggers the change request, which carries the old digest, the
  // new one ("1303535960" is the table's digest of "a") and the texts as they were read.
  Outcome reply = Feed(c, MsgAccount, SubReadProfile, 0, "Town\x01" "Job\x01" "About me\x01" "1");
  EXPECT_TRUE(reply.Lines.empty());
  // The change keeps the three texts and the invisible flag that were read.
  EXPECT_THAT(reply.Requests,
              ElementsAre("\x07\x11-937220471\x01" "1303535960\x01Town\x01Job\x01" "About me\x01" "1\x1f"s));

  // " | " splits the new texts; the missing third text is sent empty, the digest stays the same,
  // and the invisible flag "0" comes from the read.
  c.Input("/profile abc Here | There");
  reply = Feed(c, MsgAccount, SubReadProfile, 0, "Town\x01" "Job\x01" "About me\x01" "0");
  EXPECT_THAT(reply.Requests,
              ElementsAre("\x07\x11-937220471\x01-937220471\x01Here\x01There\x01\x01" "0\x1f"s));

  c.Input("/profile wrong");
  // A refused read sends no change and only reports the refusal.
  reply = Feed(c, MsgAccount, SubReadProfile, ResWrongPassword, "");
  EXPECT_TRUE(reply.Requests.empty());
  EXPECT_THAT(reply.Lines, ElementsAre("Profile not shown: wrong password."));

  // With only a password, /profile prints the profile read and sends nothing further.
  c.Input("/profile abc");
  reply = Feed(c, MsgAccount, SubReadProfile, 0, "Town\x01" "Job\x01" "About me\x01" "1");
  EXPECT_TRUE(reply.Requests.empty());
  EXPECT_THAT(reply.Lines, ElementsAre("Profile: Town | Job | About me (invisible)"));
}

TEST(ChatClientReceive, WhoisShowsOnlineAndRegisteredFacts) {
  ChatClient c = InLobby();
  Outcome out = Feed(c, MsgWhois, 0, 0, "Ann\x01" "00FF00\x01" "1\x01lunch\x01" "42\x01\x01Town\x01\x01\x01" "1");
  // Empty profile texts print as "-"; the empty address leaves the address out, while the second
  // case has an address and no away text.
  EXPECT_THAT(out.Lines, ElementsAre("Whois Ann: colour 00FF00, server operator, registered",
                                     "  online, idle 42 s, away: lunch", "  profile: Town | - | -"));
  out = Feed(c, MsgWhois, 0, 0, "zed\x01" "000000\x01" "0\x01\x01" "3\x01" "127.0.0.1\x01\x01\x01\x01");
  EXPECT_THAT(out.Lines, ElementsAre("Whois zed: colour 000000, guest", "  online, idle 3 s, address 127.0.0.1"));
}

// /quit sets Quit even without a connection; /help is long and lists /kickuser with its optional
// minutes.
TEST(ChatClientInput, QuitAndHelp) {
  ChatClient c;
  EXPECT_TRUE(c.Input("/quit").Quit);
  Outcome help = c.Input("/help");
  EXPECT_FALSE(help.Quit);
  EXPECT_GT(help.Lines.size(), 35u);
  EXPECT_THAT(help.Lines, ::testing::Contains(HasSubstr("/kickuser <nickname> [minutes]")));
}

// clang-format on
}  // namespace
}  // namespace koru::chat
