// The terminal client says what happened for every command: refused before
// sending where it knows the answer, and told by a follow-up check where the
// server takes a request in silence; plus completion, colours and the return
// after a lost connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_client.h"
#include "feed_client.h"

namespace koru::chat {
namespace {

// The tables of wire bytes below are laid out by hand.
// clang-format off
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The answer to the client's own who-is check: "me" is online.
Outcome FeedCheck(ChatClient& c) {
  // Feeds the answer to the who-is check for the client's own nickname, the check that follows
  // each silent request.
  return Feed(c, MsgWhois, 0, 0, "me\x01" "000000\x01" "0\x01\x01" "0\x01\x01\x01\x01\x01");
}

// Connects, asks for the nickname and feeds the server's acceptance; colour becomes the text of
// that login reply.
ChatClient LoggedIn(const std::string& colour = "") {
  ChatClient c;
  c.ConnectionUp();
  c.Input("/nick me");
  Feed(c, MsgLogin, 0, 0, colour);
  return c;
}

// Logged in as a guest and in room "Lobby" with "ann" (owner).
ChatClient GuestInLobby() {
  // The order builds the room: the join reply first, then the member already present, then the
  // event for the user's own arrival, so Lobby holds ann and me.
  ChatClient c = LoggedIn();
  Feed(c, MsgJoinRoom, 0, 0, "Lobby\x01" "FFFFFF");
  Feed(c, MsgRoomEvent, EvtMemberPresent, 0, "\x00Lobby\x01" "ann\x01" "00FF00\x01" "2"s);
  Feed(c, MsgRoomEvent, EvtJoined, 0, "\x00Lobby\x01me\x01" "000000\x01" "0"s);
  return c;
}

// Each case starts from a fresh client, so no line changes the state for the next. No request goes
// out, and exactly one line explains the refusal. The lobby and ANN cases also show that room and
// nickname matching ignores case.
TEST(ChatClientFeedback, RefusesBeforeSendingWhereTheAnswerIsKnown) {
  struct Case {
    std::string line;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"/leave Nowhere", "You are not in Nowhere."},
      {"/join lobby", "You are in Lobby already; talking there now."},
      {"/join", "No invitation to accept: /join <room>."},
      {"/back", "You are not away."},
      {"/profile pw", "logged in as a guest"},
      {"/passwd a b", "logged in as a guest"},
      {"/unregister pw", "logged in as a guest"},
      {"/invite ANN", "ANN is in Lobby already."},
      {"/invite zed Nowhere", "You are not in Nowhere."},
      {"/info Nowhere", "No room Nowhere in the room list"},
      {"/members Nowhere", "You are not in Nowhere."},
  };
  for (const auto& c : cases) {
    ChatClient client = GuestInLobby();
    Outcome out = client.Input(c.line);
    EXPECT_THAT(out.Requests, IsEmpty()) << c.line;
    EXPECT_THAT(out.Lines, ElementsAre(HasSubstr(c.says))) << c.line;
  }
}

// Before ConnectionUp even plain chat is refused. After it, commands that need a login are refused
// without a request, while local commands answer in either state.
TEST(ChatClientFeedback, NeedsAConnectionAndALogin) {
  ChatClient c;
  EXPECT_THAT(c.Input("/nick me").Lines, ElementsAre(HasSubstr("Not connected")));
  EXPECT_THAT(c.Input("hello").Lines, ElementsAre(HasSubstr("Not connected")));
  EXPECT_THAT(c.Input("/help").Lines, ::testing::Not(IsEmpty()));  // local commands still work
  c.ConnectionUp();
  for (const char* line : {"/join Lobby", "/away", "/msg ann hi", "/whois ann"}) {
    Outcome out = c.Input(line);
    EXPECT_THAT(out.Requests, IsEmpty()) << line;
    EXPECT_THAT(out.Lines, ElementsAre(HasSubstr("Not logged in"))) << line;
  }
}

TEST(ChatClientFeedback, SilentRequestsAreFollowedByACheck) {
  struct Case {
    std::string line;
    std::string request;  // the request itself; the check follows it
    std::string ifSilent;
    std::string answer;   // a server message that answers the request
  };
  const std::vector<Case> cases = {
      {"/note ann see me", "\x02\x00" "ann\x01see me\x1f"s, "Note delivered to ann (it shows them your address).",
       "\x02\x00\x0f" "ann"s},
      {"/mute ann", "\x14\x15Lobby\x01" "ann\x1f"s, "ann is muted already.",
       "\x0e\x08\x00" "1Lobby\x01me\x01" "000000\x01" "ann"s},
      {"/unmute ann", "\x14\x16Lobby\x01" "ann\x1f"s, "ann is not muted.", "\x14\x00\x11Lobby"s},
      {"/ban ann", "\x15\x15Lobby\x01" "ann\x1f"s, "ann's address is banned already.",
       "\x0e\x05\x00" "1Lobby\x01me\x01" "000000\x01" "ann"s},
      {"/unban ann", "\x15\x16Lobby\x01" "ann\x1f"s, "ann's address is not banned.", "\x15\x00\x0fLobby\x01" "ann"s},
      {"/deop ann", "\x0c" "0Lobby\x01" "ann\x1f"s, "ann is no operator: nothing changed.", "\x0c\x00\x11Lobby"s},
      {"/hide", "\x09\x15\x1f"s, "You are hidden from the user list already.", "\x09" "1\x00"s},
      {"/show", "\x09\x16\x1f"s, "You are shown in the user list already.", "\x09" "0\x00"s},
      {"/invite zed", "\x01\x00Lobby\x01zed\x1f"s, "zed is in Lobby already.", "\x01\x00\x00Lobby\x01zed"s},
  };
  // Each case runs on two fresh clients. In the first the server stays silent and the check's
  // answer yields ifSilent. In the second an answer arrives first, and the check's answer then
  // adds nothing.
  for (const auto& c : cases) {
    {
      ChatClient client = GuestInLobby();
      Outcome out = client.Input(c.line);
      // The request and the who-is check for the client's own nickname go out together, in one
      // Outcome.
      EXPECT_THAT(out.Requests, ElementsAre(c.request, "\x17\x00me\x1f"s)) << c.line;
      EXPECT_THAT(FeedCheck(client).Lines, ElementsAre(c.ifSilent)) << c.line;
    }
    {
      // An answer before the check: the check says nothing more.
      ChatClient client = GuestInLobby();
      client.Input(c.line);
      // DecodeServerMessage turns the raw answer bytes into a message, which Receive handles like
      // any other.
      EXPECT_THAT(client.Receive(*DecodeServerMessage(c.answer)).Lines, ::testing::Not(IsEmpty())) << c.line;
      EXPECT_THAT(FeedCheck(client).Lines, IsEmpty()) << c.line;
    }
  }
}

// The user's /whois and the check after /hide are answered in turn with the same message code.
// Each answer produces its own line, so the two are kept apart.
TEST(ChatClientFeedback, ChecksAndAskedWhoisAnswersStayApart) {
  ChatClient c = GuestInLobby();
  c.Input("/whois ann");
  c.Input("/hide");
  EXPECT_THAT(Feed(c, MsgWhois, 0, ResNoSuchUser, "ann").Lines, ElementsAre("No such user: ann."));
  EXPECT_THAT(FeedCheck(c).Lines, ElementsAre(HasSubstr("hidden from the user list already")));
}

// Without a room no room event will confirm away, back or a new colour, so the client prints the
// line itself. In a room it prints nothing at once.
TEST(ChatClientFeedback, AwayAndColourWithoutARoomAreConfirmedHere) {
  ChatClient c = LoggedIn();
  EXPECT_THAT(c.Input("/away lunch").Lines, ElementsAre("You are away now."));
  EXPECT_THAT(c.Input("/back").Lines, ElementsAre("You are back."));
  EXPECT_THAT(c.Input("/colour 00FF00").Lines, ElementsAre("Your colour is 00FF00 now."));
  // In a room the room's own events say it.
  ChatClient inRoom = GuestInLobby();
  EXPECT_THAT(inRoom.Input("/away").Lines, IsEmpty());
}

// Entering a room sends a room-info request, and its answer shows only the topic. The same answer
// after /info shows the full description, and an empty topic field gives "No topic."
TEST(ChatClientFeedback, TopicIsShownOnEntering) {
  ChatClient c = LoggedIn();
  Outcome entered = Feed(c, MsgJoinRoom, 0, 0, "Pub\x01" "FFFFFF");
  EXPECT_THAT(entered.Lines, ElementsAre("You entered Pub."));
  EXPECT_THAT(entered.Requests, ElementsAre("\x06\x00Pub\x1f"s));
  const std::string described = "Pub\x01" "Darts tonight\x01" "FFFFFF\x01" "1\x01" "0\x01" "0\x01" "0\x01" "0";
  EXPECT_THAT(Feed(c, MsgRoomInfo, '0', 0, described).Lines, ElementsAre("[Pub] Topic: Darts tonight"));
  // Asked for by the user, the same answer is the whole description.
  c.Input("/info");
  EXPECT_THAT(Feed(c, MsgRoomInfo, '0', 0, described).Lines,
              ElementsAre("Room Pub: 1 member, limit none, colour FFFFFF, open", "Topic: Darts tonight"));
  Feed(c, MsgJoinRoom, 0, 0, "Quiet\x01" "FFFFFF");
  EXPECT_THAT(Feed(c, MsgRoomInfo, '1', 0, "Quiet\x01\x01" "FFFFFF\x01" "1\x01" "0\x01" "0\x01" "0\x01" "0").Lines,
              ElementsAre("[Quiet] No topic."));
}

// /me goes out as ordinary room text prefixed with the nickname. Its echo is shown without the
// <nick> wrapper used for other text.
TEST(ChatClientFeedback, MeIsSentAsTextAndShownAsAnAction) {
  ChatClient c = GuestInLobby();
  EXPECT_THAT(c.Input("/me waves").Requests, ElementsAre("\x03\x00Lobby\x01* me waves\x1f"s));
  EXPECT_THAT(Feed(c, MsgRoomEvent, EvtRoomText, 0, "\x00Lobby\x01me\x01" "000000\x01* me waves"s).Lines,
              ElementsAre("[Lobby] * me waves"));
}

// zed joins, then ann's rights event makes zed an operator, so /members shows each member's rights
// next to the name.
TEST(ChatClientFeedback, MembersShowTheirRights) {
  ChatClient c = GuestInLobby();
  Feed(c, MsgRoomEvent, EvtJoined, 0, "\x00Lobby\x01zed\x01" "000000\x01" "0"s);
  Feed(c, MsgRoomEvent, EvtRights, RightsMadeOperator, "\x00Lobby\x01" "ann\x01" "00FF00\x01zed\x01" "1"s);
  EXPECT_THAT(c.Input("/members").Lines, ElementsAre("3 members in Lobby: ann (owner), me, zed (operator)"));
}

// The kick reply carries only the nickname, so the ban length comes from the client's own request
// for that name. 10 gives "minutes", 1 gives the singular, and no number gives no ban sentence.
TEST(ChatClientFeedback, KickUserSaysHowLongTheBanLasts) {
  ChatClient c = LoggedIn();
  c.Input("/kickuser ann 10");
  c.Input("/kickuser bo 1");
  c.Input("/kickuser cy");
  EXPECT_THAT(Feed(c, MsgKickUser, 0, 0, "ann").Lines,
              ElementsAre("ann was disconnected; the address is banned from the server for 10 minutes."));
  EXPECT_THAT(Feed(c, MsgKickUser, 0, 0, "bo").Lines,
              ElementsAre("bo was disconnected; the address is banned from the server for 1 minute."));
  EXPECT_THAT(Feed(c, MsgKickUser, 0, 0, "cy").Lines, ElementsAre("cy was disconnected."));
}

// After a leading slash, command names complete regardless of case. Elsewhere the last word
// completes nicknames regardless of case, room members before the user list, never the own
// nickname. An empty last word offers nothing.
TEST(ChatClientCompletion, CommandsAtTheStartNicknamesElsewhere) {
  ChatClient c = GuestInLobby();
  Feed(c, MsgUserList, SubListed, 0, "Annette\x01" "000000\x01" "0");
  Feed(c, MsgUserList, SubListed, 0, "bo\x01" "000000\x01" "0");
  EXPECT_THAT(c.Complete("/jo"), ElementsAre("/join"));
  EXPECT_THAT(c.Complete("/MU"), ElementsAre("/mute"));
  EXPECT_THAT(c.Complete("/me"), ElementsAre("/me", "/members"));
  EXPECT_THAT(c.Complete("hi A"), ElementsAre("ann", "Annette"));  // room members first
  EXPECT_THAT(c.Complete("/msg b"), ElementsAre("bo"));
  EXPECT_THAT(c.Complete("hi m"), IsEmpty());  // never the own nickname
  EXPECT_THAT(c.Complete("hi "), IsEmpty());
}

// Without a style nothing is coloured or highlighted. With true colour the sender's name gets an
// RGB escape. After the settings event the room name is coloured too: 3366FF gives 51;102;255. A
// whole-word mention of the own nickname, in any case, puts the line in bold reverse.
TEST(ChatClientStyle, NamesInColourAndMentionsHighlighted) {
  ChatClient plain = GuestInLobby();
  const std::string mention = "\x00Lobby\x01" "ann\x01" "00FF00\x01" "hi ME, and you"s;
  EXPECT_THAT(Feed(plain, MsgRoomEvent, EvtRoomText, 0, mention).Lines, ElementsAre("[Lobby] <ann> hi ME, and you"));

  ChatClient c = GuestInLobby();
  c.SetStyle(TerminalStyle(ColourDepth::TrueColour));
  const std::string green = "\033[38;2;0;255;0mann\033[0m";
  EXPECT_THAT(Feed(c, MsgRoomEvent, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "00FF00\x01" "hello"s).Lines,
              ElementsAre("[Lobby] <" + green + "> hello"));  // a white room stays plain
  Feed(c, MsgRoomEvent, EvtSettings, 0x10, "\x00Lobby\x01" "ann\x01" "00FF00\x01Lobby\x01\x01" "3366FF\x01" "2\x01" "0\x01" "0\x01" "0\x01" "0"s);
  EXPECT_THAT(Feed(c, MsgRoomEvent, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "00FF00\x01" "hello"s).Lines,
              ElementsAre("[\033[38;2;51;102;255mLobby\033[0m] <" + green + "> hello"));
  const auto lines = Feed(c, MsgRoomEvent, EvtRoomText, 0, mention).Lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("\033[1;7m[", 0), 0u) << lines[0];
  // A word that merely contains the nickname is no mention.
  EXPECT_THAT(Feed(c, MsgRoomEvent, EvtRoomText, 0, "\x00Lobby\x01" "ann\x01" "00FF00\x01" "meet someone"s).Lines,
              ElementsAre(::testing::Not(HasSubstr("\033[1;7m"))));
}

TEST(TerminalStyle, ColourOnlyWhereATerminalShowsIt) {
  // Arguments by position: whether output is a terminal, then three environment values. A
  // non-empty second value turns colour off, but an empty one does not. A third value of dumb or
  // none gives no colour, and a 256color name gives the palette. The fourth value selects true
  // colour.
  EXPECT_EQ(DetectColourDepth(false, nullptr, "xterm-256color", nullptr), ColourDepth::None);
  EXPECT_EQ(DetectColourDepth(true, "1", "xterm-256color", "truecolor"), ColourDepth::None);
  EXPECT_EQ(DetectColourDepth(true, nullptr, "dumb", nullptr), ColourDepth::None);
  EXPECT_EQ(DetectColourDepth(true, nullptr, nullptr, nullptr), ColourDepth::None);
  EXPECT_EQ(DetectColourDepth(true, "", "xterm", nullptr), ColourDepth::Basic);
  EXPECT_EQ(DetectColourDepth(true, nullptr, "tmux-256color", nullptr), ColourDepth::Palette256);
  EXPECT_EQ(DetectColourDepth(true, nullptr, "xterm", "24bit"), ColourDepth::TrueColour);

  EXPECT_EQ(TerminalStyle().Coloured("ann", "FF0000"), "ann");
  EXPECT_EQ(TerminalStyle(ColourDepth::Palette256).Coloured("ann", "FF0000"), "\033[38;5;196mann\033[0m");
  // Lower-case hex is accepted as well.
  EXPECT_EQ(TerminalStyle(ColourDepth::Basic).Coloured("ann", "ff0000"), "\033[91mann\033[0m");
  // Too dark to read, or no colour at all: plain.
  EXPECT_EQ(TerminalStyle(ColourDepth::TrueColour).Coloured("ann", "000000"), "ann");
  EXPECT_EQ(TerminalStyle(ColourDepth::TrueColour).Coloured("ann", "FFFFFF"), "ann");
  EXPECT_EQ(TerminalStyle(ColourDepth::TrueColour).Coloured("ann", "00zz00"), "ann");
}

// After a lost connection the client keeps its nickname and rooms. The next hello triggers two
// requests, the second naming me with the digest in place of the password given to /nick. The
// login reply then rejoins the rooms in the order they were entered.
TEST(ChatClientReconnect, LogsInAgainWithTheDigestAndRejoins) {
  ChatClient c;
  c.ConnectionUp();
  c.Input("/nick me abc");
  Feed(c, MsgLogin, 0, 0, "00FF00");
  Feed(c, MsgJoinRoom, 0, 0, "Lobby\x01" "FFFFFF");
  Feed(c, MsgJoinRoom, 0, 0, "Back\x01" "FFFFFF");

  c.ConnectionLost();
  // While disconnected the prompt says so, and chat lines send nothing.
  EXPECT_EQ(c.Prompt(), "me (not connected)> ");
  EXPECT_THAT(c.Input("hello").Requests, IsEmpty());

  c.ConnectionUp();
  Outcome greeted = Feed(c, MsgHello, 0, 0, "3.263");
  EXPECT_THAT(greeted.Requests, ElementsAre("\x08\x00\x1f"s, "\x1a\x00me\x01-937220471\x1f"s));
  Outcome in = Feed(c, MsgLogin, 0, 0, "00FF00");
  EXPECT_THAT(in.Requests, ElementsAre("\x00\x00Lobby\x1f"s, "\x00\x00" "Back\x1f"s));
  EXPECT_EQ(c.Nickname(), "me");

  // Once back, a later loss starts from the new state; a refused login keeps the rooms for the next one.
  c.ConnectionLost();
  c.ConnectionUp();
  Feed(c, MsgHello, 0, 0, "3.263");
  EXPECT_THAT(Feed(c, MsgLogin, 0, ResNicknameInUse, "").Lines, ElementsAre("Login as me refused: nickname in use."));
  c.Input("/nick me2");
  EXPECT_THAT(Feed(c, MsgLogin, 0, 0, "").Requests, IsEmpty());  // no rooms entered since the last return
}

// clang-format on
}  // namespace
}  // namespace koru::chat
