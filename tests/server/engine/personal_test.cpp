// Personal requests: private messages, address notes, away, hidden, colour and
// user information, driven through the engine with fake connections.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "request_cost.h"
#include "room.h"
#include "support/temp_folder.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

using Messages = std::vector<Message>;

// The ten fields of a whois answer.
std::vector<std::string> WhoisFields(const Message& m) {
  // Starts with one empty field, so n separators give n+1 fields and a trailing separator leaves
  // an empty last one: "a\x01b\x01" splits into "a", "b" and "".
  std::vector<std::string> fields(1);
  for (char c : m.text) {
    if (c == kFieldSeparator) {
      // A separator opens a new field and every other character goes onto the last one, so the
      // separators themselves never appear in the result.
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Each test gets its own EngineHarness, so no users, rooms or flags carry over from one test to
// the next.
class Personal : public ::testing::Test {
 protected:
  EngineHarness h;
};

// ---- MsgPrivate ------------------------------------------------------------

TEST(PrivateMessage, ReportsAwayThenEchoesAsWrittenThenNotifies) {
  // Each case runs on a fresh harness, so one case's away state or colour never reaches the next.
  struct Case {
    const char* what;
    std::string written;  // the nickname as the sender writes it
    bool toSelf;
    std::optional<std::string> awayText;  // none: the addressee is not away
    std::string text;
  };
  const Case cases[] = {
      {"plain", "bob", false, std::nullopt, "hello"},
      {"other letter case, away", "BOB", false, "at lunch", "hi there"},
      {"away with an empty away text", "Bob", false, "", ""},
      {"the message keeps its separators", "bob", false, std::nullopt,
       "a\x01"
       "b\x01"},
      {"to oneself", "ALICE", true, std::nullopt, "note to self"},
      {"to oneself while away", "alice", true, "brb", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    Client& alice = h.LoggedIn("alice");
    Client& bob = h.LoggedIn("bob");
    // A colour other than the default "000000" shows that both the echo and the notice carry the
    // sender's colour.
    h.Send(alice, MsgColour, 0, "12ab34");
    Client& addressee = c.toSelf ? alice : bob;
    // Sub code 21 makes the addressee away. An empty away text still counts as away, as the third
    // case checks.
    if (c.awayText) h.Send(addressee, MsgAway, 21, *c.awayText);
    // Drops the output of login, colour and away, so only what the private message causes is
    // compared below.
    h.ClearAll();

    // The first separator ends the nickname; everything after it is the text, kept whole even when
    // it holds separators of its own, as the fourth case shows.
    h.Send(alice, MsgPrivate, 0, c.written + "\x01" + c.text);

    Messages expected;
    // The away report comes first and names the addressee as stored, not as written: the case that
    // writes "BOB" gets "bob" here but "BOB" in the echo.
    if (c.awayText)
      expected.push_back({MsgPrivate, SubAway, ResOk, Fields({addressee.user->Nickname, *c.awayText, ""})});
    expected.push_back({MsgPrivate, 0, ResOk, Fields({c.written, "12ab34", c.text})});
    const Message notice = Notice(PersonalPrivate, "alice", "12ab34", c.text);
    // Sent to oneself, the notice lands in the sender's queue after the echo; otherwise only bob
    // gets it, and the sender gets no notice.
    if (c.toSelf) {
      expected.push_back(notice);
    } else {
      EXPECT_EQ(bob.TakeAll(), Messages{notice});
    }
    EXPECT_EQ(alice.TakeAll(), expected);
  }
}

TEST_F(Personal, PrivateMessageReachesAHiddenUser) {
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  h.Send(bob, MsgHidden, 21);
  h.ClearAll();
  h.Send(alice, MsgPrivate, 0, "bob\x01psst");
  // Alice never set a colour, so the echo carries the default "000000".
  EXPECT_EQ(alice.Next(), (Message{MsgPrivate, 0, ResOk, Fields({"bob", "000000", "psst"})}));
  EXPECT_EQ(bob.TakeAll(), Messages{Notice(PersonalPrivate, "alice", "000000", "psst")});
}

TEST_F(Personal, PrivateMessageAndAddressNoteToNobodyAndBeforeLogin) {
  Client& alice = h.LoggedIn("alice");
  Client& stranger = h.Connect("10.0.0.9");
  h.ClearAll();
  // Both codes refuse alike: an unknown name gets ResNoSuchUser echoing the name, an empty body
  // gets ResNoSuchUser with empty text, and a connection that has not logged in gets
  // ResNotLoggedIn with empty text.
  for (uint8_t code : {MsgPrivate, MsgAddressNote}) {
    SCOPED_TRACE(int(code));
    h.Send(alice, code, 0, "nobody\x01text");
    EXPECT_EQ(alice.TakeAll(), Messages{(Message{code, 0, ResNoSuchUser, "nobody"})});
    h.Send(alice, code, 0, "");
    EXPECT_EQ(alice.TakeAll(), Messages{(Message{code, 0, ResNoSuchUser, ""})});
    h.Send(stranger, code, 0, "alice\x01text");
    EXPECT_EQ(stranger.TakeAll(), Messages{(Message{code, 0, ResNotLoggedIn, ""})});
    // Nothing of the refused requests reaches alice, not even the one addressed to her by the
    // stranger.
    EXPECT_TRUE(alice.Quiet());
  }
}

// ---- MsgAddressNote --------------------------------------------------------

TEST_F(Personal, AddressNoteCarriesTheSendersAddressAndGetsNoReply) {
  // Each user gets its own address, so the notice can be checked to carry the sender's address and
  // not the addressee's.
  Client& alice = h.LoggedIn("alice", "127.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.1.2.3");
  h.Send(alice, MsgColour, 0, "0000ff");
  h.ClearAll();

  // The addressee is matched in another letter case, and the separator inside the note text
  // survives into the notice.
  h.Send(alice, MsgAddressNote, 0,
         "BOB\x01"
         "call me\x01 later");
  // Unlike a private message, an address note gives the sender no echo.
  EXPECT_TRUE(alice.Quiet());
  EXPECT_EQ(bob.TakeAll(), Messages{Notice(PersonalAddressNote, "alice", "0000ff",
                                           "127.0.0.1\x01"
                                           "call me\x01 later")});

  // An away addressee still gets the note; the sender hears of the away text.
  h.Send(bob, MsgAway, 0, "gone");
  h.ClearAll();
  h.Send(alice, MsgAddressNote, 0, "bob\x01x");
  // With the addressee away, the sender's only reply is the away report; still no echo.
  EXPECT_EQ(alice.TakeAll(),
            Messages{(Message{MsgAddressNote, SubAway, ResOk, Fields({"bob", "gone", ""})})});
  EXPECT_EQ(bob.TakeAll(), Messages{Notice(PersonalAddressNote, "alice", "0000ff", "127.0.0.1\x01x")});

  // Bob's note to alice carries bob's own address.
  h.Send(bob, MsgAddressNote, 0, "alice\x01");
  // An empty note still keeps the separator after the address; bob never set a colour, so his
  // notice shows "000000".
  EXPECT_EQ(alice.TakeAll(), Messages{Notice(PersonalAddressNote, "bob", "000000", "10.1.2.3\x01")});
}

// ---- MsgAway ---------------------------------------------------------------

class Away : public Personal {
 protected:
  // SetUp runs after the member initializers below, so all three clients are already connected
  // when the rooms are joined. Bob joins Hall before alice, and alice alone joins Den.
  void SetUp() override {
    h.Send(bob, MsgJoinRoom, 0, "Hall");  // bob owns Hall
    h.Send(alice, MsgJoinRoom, 0, "Hall");
    h.Send(alice, MsgJoinRoom, 0, "Den");  // alice owns Den
    h.ClearAll();
  }
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  // Connected but not logged in: it is in no room, so it only ever sees user list news.
  Client& lurker = h.Connect("10.0.0.7");  // online, not logged in
};

TEST_F(Away, AwayWithAnEmptyTextThenBackCarriesTheTextSetAndEmptiesItAfterwards) {
  // Alice is in Hall and Den, so she gets one event per room plus the user list entry. Bob shares
  // only Hall, and the lurker sees only the list entry.
  h.Send(alice, MsgAway, 21, "");
  const Messages awayEvents{RoomEvent(EvtAway, '1', "Hall", "alice", "000000",
                                      "\x01"
                                      "4"),
                            RoomEvent(EvtAway, '1', "Den", "alice", "000000",
                                      "\x01"
                                      "4"),
                            UserListed("alice", "000000", '4')};
  EXPECT_EQ(alice.TakeAll(), awayEvents);
  EXPECT_EQ(bob.TakeAll(), (Messages{awayEvents[0], awayEvents[2]}));
  EXPECT_EQ(lurker.TakeAll(), Messages{awayEvents[2]});
  EXPECT_TRUE(alice.user->Away);

  // Away again replaces the text; any sub code but 22 means away.
  h.Send(alice, MsgAway, '1', "in a meeting");
  EXPECT_EQ(bob.TakeAll(), (Messages{RoomEvent(EvtAway, '1', "Hall", "alice", "000000",
                                               "in a meeting\x01"
                                               "4"),
                                     UserListed("alice", "000000", '4')}));
  h.ClearAll();

  // Sub code 22 means back; the text sent with it is not used. The events still carry the old away
  // text, which is emptied only once they are sent.
  h.Send(alice, MsgAway, 22, "ignored");
  EXPECT_EQ(alice.TakeAll(), (Messages{RoomEvent(EvtAway, '0', "Hall", "alice", "000000",
                                                 "in a meeting\x01"
                                                 "0"),
                                       RoomEvent(EvtAway, '0', "Den", "alice", "000000",
                                                 "in a meeting\x01"
                                                 "2"),
                                       UserListed("alice", "000000", '0')}));
  EXPECT_FALSE(alice.user->Away);
  EXPECT_EQ(alice.user->AwayText, "");

  // The away text is gone for everyone who asks.
  h.ClearAll();
  // Whois field 2 is the away flag and field 3 the away text, the layout the Whois tests below
  // show.
  h.Send(bob, MsgWhois, 0, "alice");
  const auto fields = WhoisFields(bob.Next());
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[2], "0");
  EXPECT_EQ(fields[3], "");
}

// Going away or back, and a new colour, are told in every room of the sender:
// its pacing pays per room reached, on top of the request's own cost.
TEST_F(Away, AwayAndColourCostPerRoomReached) {
  h.Send(alice, MsgAway, 21, "brb");
  // Charged amounts add up over the test: away reaches two rooms (2), back two more (4), the
  // colour two more (6). Bob's colour reaches Hall alone, so he is charged one room.
  EXPECT_EQ(alice.connection->charged, 2 * kCostPerRoomReached);
  h.Send(alice, MsgAway, 22, "");
  h.Send(alice, MsgColour, 0, "FF0000");
  EXPECT_EQ(alice.connection->charged, 6 * kCostPerRoomReached);
  h.Send(bob, MsgColour, 0, "00FF00");  // bob is in Hall only
  EXPECT_EQ(bob.connection->charged, kCostPerRoomReached);
}

TEST_F(Away, BackWhileNotAwaySendsNothing) {
  // Alice is not away, so sub code 22 changes nothing and nobody, the sender included, hears
  // anything.
  h.Send(alice, MsgAway, 22, "x");
  h.Send(alice, MsgAway, 22, "");
  EXPECT_TRUE(alice.Quiet());
  EXPECT_TRUE(bob.Quiet());
  EXPECT_TRUE(lurker.Quiet());
  EXPECT_FALSE(alice.user->Away);
}

TEST_F(Away, AHiddenUserGoingAwayTellsTheRoomsButNotTheUserList) {
  h.Send(alice, MsgHidden, 21);
  h.ClearAll();
  h.Send(alice, MsgAway, 6, "zzz");
  EXPECT_EQ(bob.TakeAll(), Messages{RoomEvent(EvtAway, '1', "Hall", "alice", "000000",
                                              "zzz\x01"
                                              "4")});
  EXPECT_TRUE(lurker.Quiet());
  // The hidden user still gets its own two room events, one per room, but no list entry.
  EXPECT_EQ(alice.TakeAll().size(), 2u);  // one event per room, no user list
}

TEST_F(Away, AnAwayTextHoldingSeparatorsChangesNothing) {
  // A field separator or an item end in the away text would let the user
  // forge the fields others see in whois answers, events and away reports.
  for (bool alreadyAway : {false, true}) {
    // Runs once while not away and once while already away, so a refused text can neither set away
    // nor replace an existing away text.
    SCOPED_TRACE(alreadyAway);
    if (alreadyAway) {
      h.Send(alice, MsgAway, 0, "coffee");
      h.ClearAll();
    }
    for (const std::string text : {"x\x01"
                                   "1\x01"
                                   "fake",
                                   "\x02",
                                   "a\x02"
                                   "b\x01"}) {
      h.Send(alice, MsgAway, 21, text);
      EXPECT_TRUE(alice.Quiet());
      EXPECT_TRUE(bob.Quiet());
      EXPECT_TRUE(lurker.Quiet());
      EXPECT_EQ(alice.user->Away, alreadyAway);
      EXPECT_EQ(alice.user->AwayText, alreadyAway ? "coffee" : "");
    }
    // After the refused texts, whois must still split into exactly ten fields, which a separator
    // in the away text would break.
    h.Send(bob, MsgWhois, 0, "alice");
    const Message answer = bob.Next();
    EXPECT_EQ(WhoisFields(answer).size(), 10u) << answer;
  }
}

TEST_F(Personal, AwayBeforeLoginIsRefused) {
  // A connection that has not logged in still has a user whose Away flag can be checked; Clear
  // drops what the connection got on connecting.
  Client& stranger = h.Connect();
  stranger.Clear();
  h.Send(stranger, MsgAway, 0, "x");
  EXPECT_EQ(stranger.TakeAll(), Messages{(Message{MsgAway, 0, ResNotLoggedIn, ""})});
  EXPECT_FALSE(stranger.user->Away);
}

// ---- MsgHidden -------------------------------------------------------------

TEST(HiddenRequest, ActsByEverySubCode) {
  // Read case by case: sub 0 toggles hidden; 21 hides and is silent when already hidden; 22 shows
  // and is silent when already shown; 5 from shown stays shown; '1' from hidden stays hidden; the
  // last two are still answered.
  struct Case {
    bool hiddenBefore;
    uint8_t sub;
    bool answered;  // false: nothing at all
    bool hiddenAfter;
  };
  const Case cases[] = {
      {false, 0, true, true},  {true, 0, true, false},    {false, 21, true, true}, {true, 21, false, true},
      {true, 22, true, false}, {false, 22, false, false}, {false, 5, true, false}, {true, '1', true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hidden " << c.hiddenBefore << ", sub " << int(c.sub));
    EngineHarness h;
    Client& alice = h.LoggedIn("alice");
    Client& bob = h.LoggedIn("bob");
    Client& lurker = h.Connect();
    h.Send(alice, MsgColour, 0, "abcdef");
    if (c.hiddenBefore) h.Send(alice, MsgHidden, 21);
    h.ClearAll();

    h.Send(alice, MsgHidden, c.sub);

    EXPECT_EQ(alice.user->Hidden, c.hiddenAfter);
    if (!c.answered) {
      EXPECT_TRUE(alice.Quiet());
      EXPECT_TRUE(bob.Quiet());
      EXPECT_TRUE(lurker.Quiet());
      continue;
    }
    // A hidden user is taken off the list and a shown one listed with its colour; every
    // connection, the lurker too, gets that news.
    const Message list = c.hiddenAfter ? UserUnlisted("alice") : UserListed("alice", "abcdef", '0');
    EXPECT_EQ(alice.TakeAll(),
              (Messages{list, Message{MsgHidden, uint8_t(c.hiddenAfter ? '1' : '0'), ResOk, ""}}));
    EXPECT_EQ(bob.TakeAll(), Messages{list});
    EXPECT_EQ(lurker.TakeAll(), Messages{list});
  }
}

TEST_F(Personal, HideTwiceThenToggleTwice) {
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  // The second hide is silent because alice is already hidden, so bob sees a single unlisting.
  h.Send(alice, MsgHidden, 21);
  h.Send(alice, MsgHidden, 21);
  EXPECT_EQ(bob.TakeAll(), Messages{UserUnlisted("alice")});
  EXPECT_EQ(alice.TakeAll(), (Messages{UserUnlisted("alice"), Message{MsgHidden, '1', ResOk, ""}}));
  // Sub code 0 toggles: the first call lists alice again, the second hides her again.
  h.Send(alice, MsgHidden, 0);
  h.Send(alice, MsgHidden, 0);
  EXPECT_EQ(bob.TakeAll(), (Messages{UserListed("alice", "000000", '0'), UserUnlisted("alice")}));
  // The user list that a client asks for leaves the hidden user out.
  h.Send(bob, MsgHello, 0);
  const auto replies = bob.TakeAll();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back(), (Message{MsgServerInfo, InfoUsers, ResOk,
                                     "bob\x01"
                                     "000000\x01"
                                     "0\x02"}));
}

// ---- MsgColour -------------------------------------------------------------

TEST_F(Personal, ColourOfAGuestIsKeptAsSent) {
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  // Both join Hall so the colour event reaches bob as a room event as well as a list entry.
  h.Send(alice, MsgJoinRoom, 0, "Hall");
  h.Send(bob, MsgJoinRoom, 0, "Hall");
  h.ClearAll();

  // A guest's colour is stored in the letter case it was sent in.
  h.Send(alice, MsgColour, 0, "00ff7f");
  // The user list shows the rights on the server, not in the room.
  const Messages expected{RoomEvent(EvtColour, 0, "Hall", "alice", "00ff7f", ""),
                          UserListed("alice", "00ff7f", '0')};
  EXPECT_EQ(alice.TakeAll(), expected);
  EXPECT_EQ(bob.TakeAll(), expected);
  EXPECT_EQ(alice.user->Colour, "00ff7f");

  h.Send(bob, MsgWhois, 0, "alice");
  EXPECT_EQ(WhoisFields(bob.Next())[1], "00ff7f");
}

TEST_F(Personal, ColourOtherThanSixHexadecimalDigitsChangesNothing) {
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  h.Send(alice, MsgJoinRoom, 0, "Hall");
  // The mixed-case colour is valid; each text below must leave it as it is and send nothing.
  h.Send(alice, MsgColour, 0, "A0b1C2");
  h.ClearAll();
  // The cases cover too short, too long, a non-hexadecimal letter, a leading space, signs, a
  // prefix, a separator and an embedded NUL, which the length 6 keeps inside the string.
  for (const std::string& text :
       std::vector<std::string>{"", "12345", "1234567", "12345g", " 12345", "$12345", "-12345", "0x1234",
                                std::string("12\0"
                                            "456",
                                            6),
                                "12345\x01"}) {
    SCOPED_TRACE(text);
    h.Send(alice, MsgColour, 0, text);
    EXPECT_TRUE(alice.Quiet());
    EXPECT_TRUE(bob.Quiet());
    EXPECT_EQ(alice.user->Colour, "A0b1C2");
  }
}

TEST(PersonalRecord, ColourOfARegisteredUserGoesToTheRecordAndItsFile) {
  // Writes two records, so Alice is the second and her colour sits at kUserRecordSize plus
  // kColourAt.
  TempFolder folder;
  const std::string path = folder / "koru3srv.udb";
  {
    UserRecord first = Registered("Zed", {.digest = 0});
    UserRecord alice = Registered("Alice", {.colour = 0x123456});
    WriteFile(path, std::string(reinterpret_cast<const char*>(first.bytes().data()), kUserRecordSize) +
                        std::string(reinterpret_cast<const char*>(alice.bytes().data()), kUserRecordSize));
  }
  std::string before;
  {
    EngineHarness h({}, path);
    Client& alice = h.LoggedIn("alice", "127.0.0.1", kAbc);
    Client& bob = h.LoggedIn("bob");
    EXPECT_EQ(alice.user->Colour, "123456");
    // The file is read after login but before the colour change, so the final comparison isolates
    // the bytes the change wrote.
    before = ReadFile(path);

    h.Send(alice, MsgColour, 0, "00ff7f");
    EXPECT_EQ(alice.user->Colour, "00ff7f");  // as sent
    EXPECT_EQ(bob.TakeAll(), Messages{UserListed("alice", "00ff7f", '0')});
    h.Send(bob, MsgWhois, 0, "ALICE");
    const auto fields = WhoisFields(bob.Next());
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[0], "Alice");
    // The whois answer formats the record's number in capitals, while the online user keeps the
    // text as sent.
    EXPECT_EQ(fields[1], "00FF7F");  // formatted from the record
  }
  // Read after the harness's scope has ended, so the file holds whatever the harness wrote before
  // it was destroyed.
  const std::string after = ReadFile(path);
  ASSERT_EQ(after.size(), 2 * kUserRecordSize);
  std::string expected = before;
  // "00ff7f" as a number is 0x00FF7F; stored least significant byte first it is 7f ff 00 00, the
  // only bytes of the file that change.
  const char colour[4] = {'\x7f', '\xff', '\x00', '\x00'};
  expected.replace(kUserRecordSize + UserRecord::kColourAt, 4, colour, 4);
  EXPECT_EQ(after, expected);
}

// ---- MsgWhois --------------------------------------------------------------

class Whois : public Personal {
 protected:
  void SetUp() override {
    // Registers Op with chatOP set, Carol with three profiles, and a slot marked free that still
    // holds the name Gone, so whois can be checked against each.
    UserRecord op = Registered("Op", {.colour = 0xABCDEF, .chatOP = true});
    op.SetProfile1("Op's first");
    UserRecord carol = Registered("Carol", {.digest = 5, .colour = 0x0a0b0c});
    carol.SetProfile1("first");
    carol.SetProfile2(
        "second\x01"
        "x");
    // A profile of 255 characters comes back whole in the answer.
    carol.SetProfile3(std::string(255, 'p'));
    UserRecord freed = Registered("Gone", {.digest = 1});
    freed.MarkFree();
    h.state().RegisteredUsers.Adopt({op, freed, carol});
  }
};

TEST_F(Whois, AnOnlineGuestAskedByAPlainUserAndByAServerOperator) {
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& op = h.LoggedIn("op", "10.0.0.3", kAbc);
  h.Send(bob, MsgColour, 0, "a1b2c3");
  h.Send(bob, MsgAway, 0, "out");
  h.ClearAll();

  // A plain user gets an empty address field; the operator below gets the same answer with bob's
  // address in field 5.
  h.Send(alice, MsgWhois, 0, "BOB");
  EXPECT_EQ(alice.TakeAll(),
            Messages{(Message{MsgWhois, 0, ResOk,
                              Fields({"bob", "a1b2c3", "1", "out", "0", "", "", "", "", ""})})});
  h.Send(op, MsgWhois, 0, "bob");
  EXPECT_EQ(op.TakeAll(),
            Messages{(Message{MsgWhois, 0, ResOk,
                              Fields({"bob", "a1b2c3", "1", "out", "0", "10.0.0.2", "", "", "", ""})})});
  EXPECT_TRUE(bob.Quiet());
}

TEST_F(Whois, AnOfflineRegisteredUserGivesTheRecordOnly) {
  Client& alice = h.LoggedIn("alice");
  // An offline user has only its record: the away, idle and address fields stay empty, the colour
  // is formatted in capitals and the last field is "0".
  h.Send(alice, MsgWhois, 0, "carol");
  EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgWhois, 0, ResOk,
                                               Fields({"Carol", "0A0B0C", "", "", "", "", "first",
                                                       "second\x01"
                                                       "x",
                                                       std::string(255, 'p'), "0"})})});
}

TEST_F(Whois, ShowsTheRecordsColourNumberWithAllItsDigits) {
  struct Case {
    int32_t colour;
    const char* text;
  };
  // The colour gets at least six capital hexadecimal digits, longer numbers keep all their digits,
  // and -1 shows as the 32-bit "FFFFFFFF".
  const Case cases[] = {
      {0, "000000"}, {0xabc, "000ABC"}, {0xFFFFFF, "FFFFFF"}, {0x1234567, "1234567"}, {-1, "FFFFFFFF"}};
  Client& alice = h.LoggedIn("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case replaces the registered users with a single record.
    h.state().RegisteredUsers.Adopt({Registered("Dora", {.digest = 1, .colour = c.colour})});
    h.Send(alice, MsgWhois, 0, "dora");
    const auto fields = WhoisFields(alice.Next());
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[1], c.text);
  }
}

TEST_F(Whois, AnOnlineServerOperatorSeenByAServerOperator) {
  Client& op = h.LoggedIn("OP", "10.0.0.3", kAbc);
  // The 90 seconds do not show, because the asker's own request stamps its LastActivity before the
  // answer is built; the last field is "1" for the record with chatOP.
  h.clock.AdvanceSeconds(90);
  h.Send(op, MsgWhois, 0, "op");  // the own LastActivity was just stamped
  EXPECT_EQ(
      op.TakeAll(),
      Messages{(Message{MsgWhois, 0, ResOk,
                        Fields({"Op", "ABCDEF", "0", "", "0", "10.0.0.3", "Op's first", "", "", "1"})})});
}

TEST_F(Whois, AHiddenUserIsFoundAndUnknownOrEmptyNamesAreNot) {
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  h.Send(bob, MsgHidden, 21);
  h.ClearAll();
  h.Send(alice, MsgWhois, 0, "bob");
  EXPECT_EQ(WhoisFields(alice.Next())[0], "bob");
  // A free slot matches no name, not even the empty one or its old name.
  for (const std::string name : {"", "Gone", "nobody", "bob\x01"}) {
    h.Send(alice, MsgWhois, 0, name);
    EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgWhois, 0, ResNoSuchUser, name})});
  }
  Client& stranger = h.Connect();
  stranger.Clear();
  h.Send(stranger, MsgWhois, 0, "alice");
  EXPECT_EQ(stranger.TakeAll(), Messages{(Message{MsgWhois, 0, ResNotLoggedIn, ""})});
}

TEST_F(Whois, IdleSecondsUseTheServersDayFactorAndRoundHalfToEven) {
  struct Case {
    double idleDays;  // exact in binary, so the subtraction is exact
    const char* seconds;
  };
  // 2^-8 days are 337.5 s by 86400; the server's factor makes it a hair less.
  const Case cases[] = {
      {0.0, "0"},
      {0.00390625, "337"},
      {0.001953125, "169"},  // 168.75 s
      {0.5, "43200"},
      {-0.00390625, "-337"},    // a clock set back
      {24855.0, "2147472000"},  // still fits in 32 bits
  };
  Client& alice = h.LoggedIn("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idleDays);
    // Each case logs in a new user (bob0, bob1, ...) at the same time, then moves the clock on by
    // the case's idle days.
    h.clock.now = 46000.5;
    Client& bob = h.LoggedIn(std::string("bob") + std::to_string(&c - cases));
    h.clock.now = 46000.5 + c.idleDays;
    h.Send(alice, MsgWhois, 0, bob.user->Nickname);
    const auto fields = WhoisFields(alice.Next());
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[4], c.seconds);
  }
  // No case here goes beyond 32 bits, so nothing is printed to the console.
  EXPECT_TRUE(h.consoleLines.empty());
}

TEST_F(Whois, AnIdleTimeBeyond32BitsPrintsTwoConsoleLinesAndGivesZero) {
  Client& alice = h.LoggedIn("alice");
  h.clock.now = 46000.5;
  Client& bob = h.LoggedIn("bob");
  // 30000 days are 2,592,000,000 s, beyond 2^31 - 1, so whois gives zero and prints two console
  // lines, the second naming both times.
  h.clock.now = 76000.25;  // 30000 days later
  h.Send(alice, MsgWhois, 0, "bob");
  const auto fields = WhoisFields(alice.Next());
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[4], "0");
  EXPECT_EQ(h.consoleLines, (std::vector<std::string>{"Fatal error 915: Please contact vantel's support at " +
                                                          h.state().SupportAddress,
                                                      "Additionally information: 46000.5:76000.25"}));
  EXPECT_TRUE(bob.Quiet());
}

}  // namespace
}  // namespace koru::test
