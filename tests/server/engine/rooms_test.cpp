// Rooms: creation, entry with its checks and messages, leaving and dissolving,
// invitations, room texts, room information and room settings, as each member
// and each online user sees them byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "room.h"
#include "wire.h"

namespace koru::test {
namespace {

using Msgs = std::vector<Message>;
using namespace std::string_literals;

// Builds the eight-field room description the tests expect: name, topic, colour, member count and
// limit in decimal, then the system, closed and hidden flags as "1" or "0". Fields joins them, so
// the result can be compared directly with TRoom::Describe and with the text of list updates.
std::string Describe(std::string_view name, std::string_view topic, std::string_view colour, int members,
                     int limit, bool system, bool closed, bool hidden) {
  return Fields({name, topic, colour, std::to_string(members), std::to_string(limit), system ? "1" : "0",
                 closed ? "1" : "0", hidden ? "1" : "0"});
}
// The list update every connection receives when a room appears or its description changes. Its
// text is a whole description as built by Describe.
Message Listed(const std::string& description) {
  return Message{MsgRoomList, SubListed, ResOk, description};
}
// The unlisting carries only the room name. It is what connections get when a room is dissolved,
// or when the settings hide it.
Message Unlisted(std::string_view name) {
  return Message{MsgRoomList, SubUnlisted, ResOk, std::string(name)};
}
// The joining client's reply is the name, then the colour. The name is the room's own spelling,
// which can differ from the spelling the request used.
Message Entered(std::string_view name, std::string_view colour) {
  return Message{MsgJoinRoom, 0, ResOk, Fields({name, colour})};
}
// A knock goes out with empty actor nickname and colour fields, and the knocking nickname as the
// event text.
Message Knock(std::string_view room, std::string_view nickname) {
  return RoomEvent(EvtKnock, 0, room, "", "", nickname);
}

// ---------------------------------------------------------------- creation

TEST(RoomEntry, CreatorEntersAsOwnerAndEveryConnectionHearsOfTheNewRoom) {
  // A fresh harness per test, so no rooms or list state carry over from other tests.
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  // A connection that never logged in still counts as online for room list updates.
  Client& unnamed = h.Connect("10.0.0.3");  // connected, not logged in
  h.ClearAll();

  // The creator receives three messages, in this order: the entry reply, its own EvtJoined with
  // the owner letter "2", and the list update that every other connection also gets.
  Join(h, alice, "Lobby");
  const Message listed = Listed(Describe("Lobby", "", "FFFFFF", 1, 0, false, false, false));
  EXPECT_EQ(alice.TakeAll(), (Msgs{Entered("Lobby", "FFFFFF"),
                                   RoomEvent(EvtJoined, 0, "Lobby", "alice", "000000", "2"), listed}));
  EXPECT_EQ(bob.TakeAll(), Msgs{listed});
  EXPECT_EQ(unnamed.TakeAll(), Msgs{listed});

  // The lookup is given a lower-case name and still finds "Lobby", so room lookup ignores letter
  // case.
  TRoom* room = FindRoom(h, "lobby");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->Describe(), Describe("Lobby", "", "FFFFFF", 1, 0, false, false, false));
  // The roster a newcomer would see lists the creator with owner letter "2", followed by the
  // newcomer itself with "0".
  EXPECT_EQ(RosterOnEntry(h, "Lobby"), (std::vector<std::string>{"alice 2", "newcomer 0"}));
}

TEST(RoomEntry, ANewRoomTakesTheNameExactlyAsRequested) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  // Trailing blanks and mixed case are kept: the name is not trimmed or folded on creation.
  Join(h, alice, "hAlL  ");
  EXPECT_EQ(alice.Next(), Entered("hAlL  ", "FFFFFF"));
  ASSERT_EQ(h.state().Rooms.size(), 1u);
  // Both the key in the room map and the room's own Name keep the spelling exactly as requested.
  EXPECT_EQ(h.state().Rooms.begin()->Name, "hAlL  ");
  EXPECT_EQ(h.state().Rooms.begin()->Value->Name, "hAlL  ");
}

TEST(RoomEntry, TheCreatorsLetterShowsServerOperatorAndAway) {
  // Each case picks the creator's kind and away state, and the display letter its EvtJoined must
  // carry.
  struct Case {
    const char* label;
    bool chatOperator;
    bool away;
    const char* letter;
  };
  // The cases rank the letters. "2" is a plain creator. "3" is a server operator, shown over
  // ownership. "4" is away, which wins even over server operator.
  const Case cases[] = {
      {"guest", false, false, "2"},
      {"server operator over owner", true, false, "3"},
      {"away", false, true, "4"},
      {"away server operator", true, true, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    // The registered user "boss" is adopted as a chat operator before anyone logs in, so a later
    // login under that name has server-operator standing.
    h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
    Client& creator = h.LoggedIn(c.chatOperator ? "boss" : "alice", "10.0.0.1", c.chatOperator ? "0" : "");
    if (c.away) h.Send(creator, MsgAway, 0, "out");
    h.ClearAll();
    Join(h, creator, "Hall");
    // Skips the entry reply, so the next message is the creator's own EvtJoined.
    creator.Next();
    EXPECT_EQ(creator.Next(), RoomEvent(EvtJoined, 0, "Hall", creator.user->Nickname, "000000", c.letter));
    TRoom* room = FindRoom(h, "Hall");
    ASSERT_NE(room, nullptr);
    // Away shows in display letters only; the rights stay.
    EXPECT_TRUE(room->MembershipOf(*creator.user)->IsRoomOwner());
  }
}

// Calls TRoom::Create directly to check the case-insensitive name clash without going through a
// join.
TEST(RoomEntry, CreationRefusesANameTakenInAnyLetterCase) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Join(h, alice, "Hall");
  h.ClearAll();
  // A name matching an existing room in another letter case is refused with a null result, and the
  // existing room and its single member stay untouched.
  EXPECT_EQ(TRoom::Create(h.state(), "hALL"), nullptr);
  EXPECT_EQ(kRoomExistsError, "The room already exists.");
  EXPECT_EQ(h.state().Rooms.size(), 1u);
  EXPECT_EQ(FindRoom(h, "HALL")->Members.size(), 1u);
  EXPECT_TRUE(alice.Quiet());
  // A direct Create makes a room with zero members and default settings, and sends no list update
  // to anyone.
  TRoom* other = TRoom::Create(h.state(), "Hall2");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Describe(), Describe("Hall2", "", "FFFFFF", 0, 0, false, false, false));
  EXPECT_TRUE(alice.Quiet()) << "creation sends nothing";
}

// Room names compare without regard to letter case by the 8-bit code page:
// the accented capitals meet their small letters, other signs stay apart.
TEST(RoomEntry, NamesMeetByTheCodePagesLetterCase) {
  // Each case is an existing spelling, a requested spelling, and whether the two count as one room
  // name.
  struct Case {
    std::string existing, requested;
    bool same;
  };
  const Case cases[] = {
      {"Hall", "hALL", true},
      {"\xC4rger", "\xE4RGER", true},  // A and a with diaeresis
      {"\x8A"
       "ach",
       "\x9A"
       "ACH",
       true},  // S and s with caron
      {"\x9F"
       "es",
       "\xFF"
       "ES",
       true},                   // Y and y with diaeresis
      {"\xD7", "\xF7", false},  // multiplication and division signs
      {"Hall", "Hall ", false},
      {"Stra\xDF"
       "e",
       "STRASSE", false},
  };
  // Each case gets a fresh harness. When the names meet, bob enters alice's room and the reply
  // carries the existing spelling. Otherwise a second room is created under the requested
  // spelling.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EngineHarness h;
    Client& alice = h.LoggedIn("alice");
    Client& bob = h.LoggedIn("bob");
    Join(h, alice, c.existing);
    h.ClearAll();
    Join(h, bob, c.requested);
    EXPECT_EQ(bob.Next(), Entered(c.same ? c.existing : c.requested, "FFFFFF"));
    EXPECT_EQ(h.state().Rooms.size(), c.same ? 1u : 2u);
    // Either way the requested name now exists, so a direct Create of it must fail.
    EXPECT_EQ(TRoom::Create(h.state(), c.requested), nullptr);
  }
}

// A name holding a field separator or an item end would break every client's
// room list: such a room is never created, and nobody hears anything.
TEST(RoomEntry, ANameThatWouldBreakRoomListsCreatesNothing) {
  // Checks that a bad room name is refused with no reply and no room created.
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  // Each name holds one or both of the two separator bytes, at the start, middle or end.
  for (const std::string& name : {std::string("Ha\x01ll"), std::string("Hall\x02"), std::string("\x02"),
                                  std::string("a\x01\x02"
                                              "b")}) {
    SCOPED_TRACE(name);
    // Joining under such a name sends no reply at all, not even a refusal.
    Join(h, alice, name);
    EXPECT_TRUE(alice.Quiet());
    EXPECT_TRUE(bob.Quiet());
    // The room count stays 0 after every attempt, so no partly created room is left behind.
    EXPECT_EQ(h.state().Rooms.size(), 0u);
  }
  // Shows the refusals left the user able to create rooms normally.
  Join(h, alice, "Hall");  // an ordinary name still works
  EXPECT_EQ(alice.Next(), Entered("Hall", "FFFFFF"));
}

// ---------------------------------------------------------------- entering

TEST(RoomEntry, LaterMembersSeeEveryEarlierMemberAndEveryoneSeesTheEntry) {
  // Four users: alice creates, bob and carol enter later, and dave stays outside to show what
  // non-members receive.
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Client& carol = h.LoggedIn("carol", "10.0.0.3");
  Client& dave = h.LoggedIn("dave", "10.0.0.4");
  // Alice creates Hall first and becomes its owner.
  Join(h, alice, "Hall");
  h.ClearAll();

  // Joining with another letter case enters the existing room.
  Join(h, bob, "hALL");  // the replies carry the room's own name
  const Message two = Listed(Describe("Hall", "", "FFFFFF", 2, 0, false, false, false));
  // A newcomer receives, in order: the reply, one EvtMemberPresent for each earlier member with
  // that member's letter, its own EvtJoined, and finally the list update.
  EXPECT_EQ(bob.TakeAll(),
            (Msgs{Entered("Hall", "FFFFFF"), RoomEvent(EvtMemberPresent, 0, "Hall", "alice", "000000", "2"),
                  RoomEvent(EvtJoined, 0, "Hall", "bob", "000000", "0"), two}));
  // Existing members hear only the EvtJoined and the new count. Outsiders hear only the count.
  EXPECT_EQ(alice.TakeAll(), (Msgs{RoomEvent(EvtJoined, 0, "Hall", "bob", "000000", "0"), two}));
  EXPECT_EQ(carol.TakeAll(), Msgs{two});
  EXPECT_EQ(dave.TakeAll(), Msgs{two});

  // An operator and an away member are shown with their display letters.
  h.Send(alice, MsgRoomRights, RightsRequestOperator, Fields({"Hall", "bob"}));
  // Alice is owner and away, and she shows as "4" to carol. Bob shows as "1" after being made
  // operator.
  h.Send(alice, MsgAway, 0, "lunch");
  h.ClearAll();
  Join(h, carol, "Hall");
  const Message three = Listed(Describe("Hall", "", "FFFFFF", 3, 0, false, false, false));
  EXPECT_EQ(carol.TakeAll(),
            (Msgs{Entered("Hall", "FFFFFF"), RoomEvent(EvtMemberPresent, 0, "Hall", "alice", "000000", "4"),
                  RoomEvent(EvtMemberPresent, 0, "Hall", "bob", "000000", "1"),
                  RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"), three}));
  // Earlier members get the same two messages each.
  const Msgs earlier{RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"), three};
  EXPECT_EQ(alice.TakeAll(), earlier);
  EXPECT_EQ(bob.TakeAll(), earlier);
  EXPECT_EQ(dave.TakeAll(), Msgs{three});
}

// Checks that a repeated join by a current member changes nothing and sends nothing.
TEST(RoomEntry, EnteringARoomOneIsInSendsNothing) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  h.ClearAll();
  // Neither case variant of a room bob is already in produces a message, and the roster keeps its
  // two members.
  Join(h, bob, "HALL");
  Join(h, bob, "Hall");
  EXPECT_TRUE(alice.Quiet());
  EXPECT_TRUE(bob.Quiet());
  // The roster still holds alice and bob once each.
  EXPECT_EQ(RosterOnEntry(h, "Hall"), (std::vector<std::string>{"alice 2", "bob 0", "newcomer 0"}));
}

// The checks of an uninvited entry, in order: banned address, member limit,
// closed room. The last two tell the members through EvtKnock. An invitation
// skips all three.
TEST(RoomEntry, EntryChecksInOrderAndInvitationsSkipThem) {
  // Each case sets the room's obstacles and whether carol is invited, and gives the expected
  // result code and whether the members hear a knock.
  struct Case {
    const char* label;
    bool banned, full, closed, invited;
    uint8_t result;  // ResOk: carol enters
    bool knock;
  };
  // The table fixes the order of the checks. A banned address beats both other checks and sends no
  // knock. Full beats closed, so "full and closed" answers ResFull. Every invited case enters.
  const Case cases[] = {
      {"open room", false, false, false, false, ResOk, false},
      {"banned address", true, false, false, false, ResAddressRefused, false},
      {"full", false, true, false, false, ResFull, true},
      {"closed", false, false, true, false, ResRoomClosed, true},
      {"banned, full and closed", true, true, true, false, ResAddressRefused, false},
      {"banned and closed", true, false, true, false, ResAddressRefused, false},
      {"full and closed", false, true, true, false, ResFull, true},
      {"banned, invited", true, false, false, true, ResOk, false},
      {"full, invited", false, true, false, true, ResOk, false},
      {"closed, invited", false, false, true, true, ResOk, false},
      {"banned, full and closed, invited", true, true, true, true, ResOk, false},
  };
  // Each case gets a fresh harness with alice and bob already in Hall.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    Client& alice = h.LoggedIn("alice", "10.0.0.1");
    Client& bob = h.LoggedIn("bob", "10.0.0.2");
    Client& carol = h.LoggedIn("carol", "10.0.0.3");
    Join(h, alice, "Hall");
    Join(h, bob, "Hall");
    TRoom* room = FindRoom(h, "Hall");
    // The ban matches carol's address exactly.
    if (c.banned) room->BannedAddresses.push_back(ParseAddress("10.0.0.3"));
    // A limit of 2 with two members in makes the room full.
    if (c.full) room->MemberLimit = 2;
    room->Closed = c.closed;
    // The invitation is sent before ClearAll, so its own messages are discarded and only the entry
    // is checked.
    if (c.invited) h.Send(alice, MsgInvite, 0, Fields({"Hall", "carol"}));
    h.ClearAll();

    Join(h, carol, "Hall");
    // A successful entry reaches carol and both members, and the room grows to three.
    if (c.result == ResOk) {
      EXPECT_EQ(carol.Next(), Entered("Hall", "FFFFFF"));
      EXPECT_EQ(room->Members.size(), 3u);
      EXPECT_EQ(alice.Next(), RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"));
      EXPECT_EQ(bob.Next(), RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"));
    } else {
      // A refused entry answers with the room name as text, and the room keeps two members.
      EXPECT_EQ(carol.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, c.result, "Hall"}}));
      EXPECT_EQ(room->Members.size(), 2u);
      // The room text probe confirms carol was not added: a non-member's text gets no reply.
      h.Send(carol, MsgRoomText, 0, Fields({"Hall", "in?"}));
      EXPECT_TRUE(carol.Quiet()) << "carol is no member";
      // Only the full and closed refusals tell the members, through a knock naming carol.
      const Msgs heard = c.knock ? Msgs{Knock("Hall", "carol")} : Msgs{};
      EXPECT_EQ(alice.TakeAll(), heard);
      EXPECT_EQ(bob.TakeAll(), heard);
    }
  }
}

// Checks that a limit below the current count removes nobody but refuses the next uninvited entry.
TEST(RoomEntry, AMemberLimitSetLaterKeepsTheMembersAndStopsTheNextEntry) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  // Flag 0x20 sets only the limit field, here to 1, while two members are already in.
  h.Send(alice, MsgRoomSettings, 0x20, Fields({"Hall", "", "", "1", "", ""}));
  TRoom* room = FindRoom(h, "Hall");
  EXPECT_EQ(room->MemberLimit, 1);
  // Nobody is removed to meet the new limit.
  EXPECT_EQ(room->Members.size(), 2u);
  h.ClearAll();
  Join(h, carol, "Hall");
  // Carol's entry is refused as full and both members hear her knock.
  EXPECT_EQ(carol.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResFull, "Hall"}}));
  EXPECT_EQ(alice.TakeAll(), Msgs{Knock("Hall", "carol")});
  EXPECT_EQ(bob.TakeAll(), Msgs{Knock("Hall", "carol")});
}

// ---------------------------------------------------------------- the room limit

TEST(RoomLimit, CountsUserRoomsOnlyAndRefusesCreationWithResult19) {
  // Each case sets the user room limit, the number of system rooms, and the user rooms that
  // already exist.
  struct Case {
    const char* label;
    int32_t maxUserRooms;
    int systemRooms;
    int userRoomsBefore;
    bool created;
  };
  // Zero forbids any user room, and any negative value means no limit. System rooms never count,
  // so with a limit of 1 and two system rooms one user room can still be made.
  const Case cases[] = {
      {"0 forbids creation", 0, 0, 0, false},
      {"0 with system rooms", 0, 2, 0, false},
      {"-1 is no limit", -1, 0, 6, true},
      {"any negative is no limit", -7, 1, 3, true},
      {"1, system rooms not counted", 1, 2, 0, true},
      {"1 reached", 1, 2, 1, false},
      {"2 below", 2, 1, 1, true},
      {"2 reached", 2, 1, 2, false},
  };
  // Each case builds fresh settings and a fresh harness.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    // Each system room value gives a colour before the comma and a topic after it.
    for (int i = 0; i < c.systemRooms; ++i)
      s.SystemRoomValues.push_back({"System" + std::to_string(i), "FF0000,x"});
    s.MaxUserRooms = c.maxUserRooms;
    EngineHarness h(s);
    // Rooms are only created while the limit allows; the fixture fills them
    // with the limit switched off.
    h.state().Config.MaxUserRooms = -1;
    Client& maker = h.LoggedIn("maker");
    for (int i = 0; i < c.userRoomsBefore; ++i) Join(h, maker, "Room" + std::to_string(i));
    // Restores the case's limit before the join under test.
    h.state().Config.MaxUserRooms = c.maxUserRooms;
    Client& alice = h.LoggedIn("alice");
    const std::size_t roomsBefore = h.state().Rooms.size();
    // Confirms that all configured system rooms are counted as system rooms.
    EXPECT_EQ(CountSystemRooms(h.state()), c.systemRooms);

    Join(h, alice, "New");
    if (c.created) {
      EXPECT_EQ(alice.Next(), Entered("New", "FFFFFF"));
      EXPECT_EQ(h.state().Rooms.size(), roomsBefore + 1);
    } else {
      // A refused creation answers with empty text, unlike entry refusals, which carry the room
      // name. Nobody else hears of it.
      EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResTooManyRooms, ""}}));
      EXPECT_TRUE(maker.Quiet());
      EXPECT_EQ(h.state().Rooms.size(), roomsBefore);
    }
    // Existing rooms can always be entered.
    h.ClearAll();
    // Even when creation is refused, existing rooms of both kinds can still be entered.
    if (c.systemRooms > 0) {
      Join(h, alice, "System0");
      EXPECT_EQ(alice.Next(), Entered("System0", "FF0000"));
    }
    h.ClearAll();
    if (c.userRoomsBefore > 0) {
      Join(h, alice, "Room0");
      EXPECT_EQ(alice.Next(), Entered("Room0", "FFFFFF"));
    }
  }
}

// Checks that dissolving a room frees its place under the user room limit.
TEST(RoomLimit, ADissolvedRoomFreesItsPlace) {
  Settings s;
  // A limit of 1: once One exists, Two is refused until One is gone.
  s.MaxUserRooms = 1;
  EngineHarness h(s);
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "One");
  h.ClearAll();
  Join(h, bob, "Two");
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResTooManyRooms, ""}}));
  // Alice was One's only member, so her leaving dissolves it and the count drops to zero.
  h.Send(alice, MsgLeaveRoom, 0, "One");
  h.ClearAll();
  Join(h, bob, "Two");
  EXPECT_EQ(bob.Next(), Entered("Two", "FFFFFF"));
}

// Checks that only the unbroken run of system rooms at the start of the room list is counted.
TEST(RoomLimit, CountSystemRoomsCountsTheHeadOfTheRoomList) {
  Settings s;
  // Three system rooms sit at the head of the list. "Help", with an empty value, still counts as
  // one.
  s.SystemRoomValues = {{"Lobby", "FF0000,Welcome"}, {"Games", "00FF00,Play"}, {"Help", ""}};
  EngineHarness h(s);
  EXPECT_EQ(CountSystemRooms(h.state()), 3);
  Client& alice = h.LoggedIn("alice");
  Join(h, alice, "Mine");
  Join(h, alice, "Yours");
  EXPECT_EQ(h.state().Rooms.size(), 5u);
  EXPECT_EQ(CountSystemRooms(h.state()), 3);
  // A system room after a user room is not at the head, so it isn't counted.
  TRoom* late = TRoom::Create(h.state(), "Late");
  ASSERT_NE(late, nullptr);
  late->SystemRoom = true;
  EXPECT_EQ(CountSystemRooms(h.state()), 3);
}

// ---------------------------------------------------------------- leaving

TEST(RoomLeave, TheOthersSeeEvtLeftAndEveryoneTheNewCount) {
  // Three members in Hall, plus dave outside it.
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Client& dave = h.LoggedIn("dave");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  Join(h, carol, "Hall");
  h.ClearAll();

  // Leaving with a lower-case name still finds Hall.
  h.Send(bob, MsgLeaveRoom, 0, "hall");
  const Message two = Listed(Describe("Hall", "", "FFFFFF", 2, 0, false, false, false));
  // The remaining members get EvtLeft with empty text, then the new count.
  const Msgs rest{RoomEvent(EvtLeft, 0, "Hall", "bob", "000000", ""), two};
  EXPECT_EQ(alice.TakeAll(), rest);
  EXPECT_EQ(carol.TakeAll(), rest);
  // The leaving user and outsiders get only the list update.
  EXPECT_EQ(bob.TakeAll(), Msgs{two}) << "the leaving user gets no reply, only the list update";
  EXPECT_EQ(dave.TakeAll(), Msgs{two});

  // Leaving a room one isn't in, or one that doesn't exist, does nothing.
  h.Send(bob, MsgLeaveRoom, 0, "Hall");
  h.Send(dave, MsgLeaveRoom, 0, "Nowhere");
  h.Send(dave, MsgLeaveRoom, 0, "");
  for (Client* c : {&alice, &bob, &carol, &dave}) EXPECT_TRUE(c->Quiet());
}

// Checks that ownership is not handed on when the owner leaves, while an operator keeps operator
// rights.
TEST(RoomLeave, AnOwnerWhoLeavesLeavesNoOwnerAndTheOperatorsKeepTheirRights) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  // Sub code '1' makes bob an operator, shown by his letter "1" later.
  h.Send(alice, MsgRoomRights, '1', Fields({"Hall", "bob"}));
  TRoom* room = FindRoom(h, "Hall");
  // Alice, the owner, leaves. Bob remains, so the room is not dissolved.
  h.Send(alice, MsgLeaveRoom, 0, "Hall");
  h.ClearAll();

  // Nobody inherits the ownership, not even a later member.
  Join(h, carol, "Hall");
  // Carol enters a room with no owner and sees bob's operator letter. She gets letter "0", not the
  // owner letter.
  EXPECT_EQ(carol.TakeAll(),
            (Msgs{Entered("Hall", "FFFFFF"), RoomEvent(EvtMemberPresent, 0, "Hall", "bob", "000000", "1"),
                  RoomEvent(EvtJoined, 0, "Hall", "carol", "000000", "0"),
                  Listed(Describe("Hall", "", "FFFFFF", 2, 0, false, false, false))}));
  // The operator may still change the settings.
  h.Send(bob, MsgRoomSettings, 0x08, Fields({"Hall", "still here", "", "", "", ""}));
  EXPECT_EQ(room->Topic, "still here");
  // The old owner who enters again is an ordinary member.
  h.ClearAll();
  Join(h, alice, "Hall");
  // Alice's fourth message (after the reply and two EvtMemberPresent messages) is her own
  // EvtJoined, now with "0".
  EXPECT_EQ(alice.TakeAll().at(3), RoomEvent(EvtJoined, 0, "Hall", "alice", "000000", "0"));
}

// Checks that a user room disappears with its last member, along with its settings and bans.
TEST(RoomLeave, TheLastMemberDissolvesAUserRoom) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Join(h, alice, "Hall");
  // 0xB8 is 0x80 | 0x20 | 0x10 | 0x08. It sets closed, limit, colour and topic, but not hidden, so
  // the room stays listed.
  h.Send(alice, MsgRoomSettings, 0xB8, Fields({"Hall", "topic", "123456", "4", "1", "0"}));
  // Bans bob, so the later recreation shows that the ban did not survive.
  h.Send(alice, MsgBan, SubSet, Fields({"Hall", "bob"}));
  h.ClearAll();

  // Leaving as the last member dissolves the room. Every connection gets only the unlisting, and
  // no EvtLeft, since no member remains.
  h.Send(alice, MsgLeaveRoom, 0, "HALL");
  EXPECT_EQ(alice.TakeAll(), Msgs{Unlisted("Hall")});
  EXPECT_EQ(bob.TakeAll(), Msgs{Unlisted("Hall")});
  EXPECT_EQ(FindRoom(h, "Hall"), nullptr);

  // The same name makes a new room: default settings, no bans, a new owner.
  Join(h, bob, "hall");
  EXPECT_EQ(bob.TakeAll(),
            (Msgs{Entered("hall", "FFFFFF"), RoomEvent(EvtJoined, 0, "hall", "bob", "000000", "2"),
                  Listed(Describe("hall", "", "FFFFFF", 1, 0, false, false, false))}));
}

// Checks that a system room survives when its last member leaves.
TEST(RoomLeave, AnEmptiedSystemRoomStaysWithoutOwner) {
  Settings s;
  s.SystemRoomValues = {{"Lobby", "FF0000,Welcome"}};
  EngineHarness h(s);
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  // The first member of a system room gets letter "0": a system room has no owner. The description
  // carries the configured topic and colour and the system flag.
  Join(h, alice, "lobby");
  EXPECT_EQ(alice.TakeAll(),
            (Msgs{Entered("Lobby", "FF0000"), RoomEvent(EvtJoined, 0, "Lobby", "alice", "000000", "0"),
                  Listed(Describe("Lobby", "Welcome", "FF0000", 1, 0, true, false, false))}));
  TRoom* room = FindRoom(h, "Lobby");
  h.ClearAll();

  // The system room stays as the same object, with zero members and an unchanged description.
  h.Send(alice, MsgLeaveRoom, 0, "Lobby");
  const Message empty = Listed(Describe("Lobby", "Welcome", "FF0000", 0, 0, true, false, false));
  EXPECT_EQ(alice.TakeAll(), Msgs{empty});
  EXPECT_EQ(bob.TakeAll(), Msgs{empty});
  EXPECT_EQ(FindRoom(h, "Lobby"), room);
  EXPECT_EQ(CountSystemRooms(h.state()), 1);
  EXPECT_EQ(RosterOnEntry(h, "Lobby"), std::vector<std::string>{"newcomer 0"}) << "and without an owner";
}

// Checks that closing a connection leaves its rooms in reverse order of joining.
TEST(RoomLeave, AnEndedConnectionLeavesItsRoomsFromTheLastToTheFirst) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Join(h, bob, "Hall");
  Join(h, bob, "Den");
  Join(h, alice, "Hall");
  Join(h, alice, "Solo");
  // Alice joined Hall, then Solo, then Den.
  Join(h, alice, "Den");
  h.ClearAll();

  // Closing leaves Den first, then dissolves Solo, then leaves Hall. The user's unlisting comes
  // last.
  h.Close(alice);
  const Msgs seen{RoomEvent(EvtLeft, 0, "Den", "alice", "000000", ""),
                  Listed(Describe("Den", "", "FFFFFF", 1, 0, false, false, false)),
                  Unlisted("Solo"),
                  RoomEvent(EvtLeft, 0, "Hall", "alice", "000000", ""),
                  Listed(Describe("Hall", "", "FFFFFF", 1, 0, false, false, false)),
                  Message{MsgUserList, SubUnlisted, ResOk, "alice"}};
  EXPECT_EQ(bob.TakeAll(), seen);
  // Carol is in none of these rooms, so she sees the same sequence minus the room events.
  Msgs outsider;
  for (const Message& m : seen)
    if (m.code != MsgRoomEvent) outsider.push_back(m);
  EXPECT_EQ(carol.TakeAll(), outsider);
  // Solo had only alice, so it is gone. Alice is also removed from the online users.
  EXPECT_EQ(FindRoom(h, "Solo"), nullptr);
  EXPECT_FALSE(h.state().OnlineUsers.Contains("alice"));
}

// ---------------------------------------------------------------- renames

TEST(RoomMembers, ARenameIsSeenByEveryRoomAndTheMemberKeepsItsPlace) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  Join(h, bob, "Den");
  Join(h, alice, "Den");
  h.ClearAll();

  // A login message sent while already logged in renames the user. Each shared room gets
  // EvtRenamed with the old name and the room's letter: "2" in Hall, where alice owns the room,
  // and "0" in Den. The user list then swaps the names.
  h.Send(alice, MsgLogin, 0, Fields({"Alicia", ""}));
  EXPECT_EQ(bob.TakeAll(), (Msgs{RoomEvent(EvtRenamed, 0, "Hall", "Alicia", "000000", Fields({"alice", "2"})),
                                 RoomEvent(EvtRenamed, 0, "Den", "Alicia", "000000", Fields({"alice", "0"})),
                                 Message{MsgUserList, SubUnlisted, ResOk, "alice"},
                                 Message{MsgUserList, SubListed, ResOk, Fields({"Alicia", "000000", "0"})}}));
  TRoom* hall = FindRoom(h, "Hall");
  // Member lookup finds the new name in lower case and no longer knows the old one.
  EXPECT_TRUE(hall->FindMember("alicia"));
  EXPECT_FALSE(hall->FindMember("alice"));
  h.ClearAll();

  // Under the new name the member is found, leaves, and is seen leaving.
  h.Send(bob, MsgRoomRights, 'x', Fields({"Hall", "ALICIA"}));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtRights, 'x', "Hall", "bob", "000000", Fields({"Alicia", "2"})));
  h.Send(alice, MsgLeaveRoom, 0, "Hall");
  h.ClearAll();
  // After leaving Hall, closing the connection leaves only Den, and the event names the user by
  // the new nickname.
  h.Close(alice);
  EXPECT_EQ(bob.Next(), RoomEvent(EvtLeft, 0, "Den", "Alicia", "000000", ""));
  EXPECT_EQ(hall->Members.size(), 1u);
  EXPECT_EQ(FindRoom(h, "Den")->Members.size(), 1u);
}

// ---------------------------------------------------------------- SendToRoom

TEST(RoomEvents, ARoomEventIsBuiltOnceAndTheSameBytesGoToEveryMemberInOrder) {
  // Builds three connections and users by hand, without the harness helpers, to see the raw
  // frames.
  EngineHarness h;
  FakeConnection first(ParseAddress("10.0.0.1"), 1001), second(ParseAddress("10.0.0.2"), 1002),
      third(ParseAddress("10.0.0.3"), 1003);
  TActUser a(h.state(), first), b(h.state(), second), c(h.state(), third);
  int n = 0;
  for (TActUser* u : {&a, &b, &c}) {
    ASSERT_TRUE(u->Admit());
    // A login message is the code byte, a zero sub byte, the nickname and a field separator.
    u->HandleMessage(std::string{char(MsgLogin), 0} + "user" + std::to_string(++n) + kFieldSeparator);
    // Each user then joins Hall, so all three are members.
    u->HandleMessage(std::string{char(MsgJoinRoom), 0} + "Hall");
  }
  // Clears the frames from login and joining, so each connection holds only what the next message
  // causes.
  for (FakeConnection* k : {&first, &second, &third}) k->frames.clear();

  // The sub code 5 and the text after the room name, separators included, are carried through into
  // the event.
  b.HandleMessage(std::string{char(MsgRoomText), 5} + "hall" + kFieldSeparator + "hi" + kFieldSeparator +
                  "there");
  // Each member gets exactly one frame, and that frame is checked byte for byte below.
  ASSERT_EQ(first.frames.size(), 1u);
  ASSERT_EQ(second.frames.size(), 1u);
  ASSERT_EQ(third.frames.size(), 1u);
  EXPECT_EQ(*first.frames[0],
            "\x0E\x01\x00\x05Hall\x01user2\x01"
            "000000\x01hi\x01there\x1F"s);
  // Identical pointers show a single frame object is shared by all members rather than built per
  // member.
  EXPECT_EQ(first.frames[0].get(), second.frames[0].get());
  EXPECT_EQ(first.frames[0].get(), third.frames[0].get());

  // An event without actor keeps its three separators.
  TRoom* room = h.state().Rooms.begin()->Value.get();
  // SendToRoom with no actor still writes the actor's fields, empty.
  room->SendToRoom(EvtKnock, 0, nullptr, "x");
  EXPECT_EQ(*third.frames[1], "\x0E\x0D\x00\x00Hall\x01\x01\x01x\x1F"s);
  // The hand-made users are cleaned up explicitly, the last made first.
  for (TActUser* u : {&c, &b, &a}) u->Cleanup();
}

// ---------------------------------------------------------------- invitations

TEST(Invitations, AnInvitationNamesTheRoomAsWrittenAndGoesToTheInvitee) {
  // Checks that an invitation keeps both names exactly as the inviter wrote them.
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  h.ClearAll();

  // The confirmation echoes room and nickname as written. The invitee gets a personal message
  // whose text starts with one zero byte, then inviter, colour and room.
  h.Send(alice, MsgInvite, 0, Fields({"hALL", "BOB"}));
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgInvite, 0, ResOk, Fields({"hALL", "BOB"})}}));
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgPersonal, PersonalInvitation, ResOk,
                                         std::string(1, '\0') + Fields({"alice", "000000", "hALL"})}}));
  // The pending invitation keeps the room spelling as written.
  EXPECT_EQ(bob.user->PendingInvitation, "hALL");

  // A later invitation replaces the earlier one.
  Join(h, alice, "Den");
  h.Send(alice, MsgInvite, 0, Fields({"Den", "bob"}));
  EXPECT_EQ(bob.user->PendingInvitation, "Den");
}

// Checks what the inviter hears when the invitee is away.
TEST(Invitations, AnAwayInviteeIsReportedBeforeTheConfirmation) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  h.Send(bob, MsgAway, 0, "gone fishing");
  h.ClearAll();
  h.Send(alice, MsgInvite, 0, Fields({"Hall", "bob"}));
  // The away notice comes before the confirmation and carries nickname, away text and room.
  EXPECT_EQ(alice.TakeAll(),
            (Msgs{Message{MsgInvite, SubAway, ResOk, Fields({"bob", "gone fishing", "Hall"})},
                  Message{MsgInvite, 0, ResOk, Fields({"Hall", "bob"})}}));
  // The invitation is still delivered to the away invitee.
  EXPECT_EQ(bob.Next().code, MsgPersonal);
}

// Checks the replies to invitations that are refused, and that none of them leaves anything
// pending.
TEST(Invitations, RefusedInvitations) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  h.ClearAll();

  // No such user: the answer names room and nickname as written, whether or
  // not the sender is in the room.
  h.Send(alice, MsgInvite, 0, Fields({"hall", "nobody"}));
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgInvite, 0, ResNoSuchUser, Fields({"hall", "nobody"})}}));
  h.Send(carol, MsgInvite, 0, Fields({"Elsewhere", "nobody"}));
  EXPECT_EQ(carol.TakeAll(), (Msgs{Message{MsgInvite, 0, ResNoSuchUser, Fields({"Elsewhere", "nobody"})}}));
  // An empty request still answers with two empty fields.
  h.Send(alice, MsgInvite, 0, "");
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgInvite, 0, ResNoSuchUser, Fields({"", ""})}}));
  // The sender isn't in the room, or the invitee is already in it: silence.
  h.Send(carol, MsgInvite, 0, Fields({"Hall", "alice"}));
  h.Send(alice, MsgInvite, 0, Fields({"Hall", "bob"}));
  h.Send(alice, MsgInvite, 0, Fields({"Hall", "alice"}));
  // No room rights: result 17 with the room.
  h.Send(bob, MsgInvite, 0, Fields({"HALL", "carol"}));
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgInvite, 0, ResNotPermitted, "HALL"}}));
  for (Client* c : {&alice, &bob, &carol}) EXPECT_TRUE(c->Quiet());
  // No refused invitation left anything pending.
  EXPECT_TRUE(carol.user->PendingInvitation.empty());
  EXPECT_TRUE(bob.user->PendingInvitation.empty());
}

// An invitation is used by a join that names its room exactly, or by an empty
// join; another letter case enters uninvited and leaves it pending.
TEST(Invitations, OnlyTheExactNameOrAnEmptyJoinUsesTheInvitation) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  // Closing the room directly makes an uninvited entry fail, so the test can tell when the
  // invitation was used.
  FindRoom(h, "Hall")->Closed = true;
  h.Send(alice, MsgInvite, 0, Fields({"hall", "bob"}));
  h.ClearAll();

  // A different letter case from the invitation counts as uninvited: refused, a knock is heard,
  // and the invitation stays pending.
  Join(h, bob, "Hall");  // other case than the invitation
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResRoomClosed, "Hall"}}));
  EXPECT_EQ(alice.TakeAll(), Msgs{Knock("Hall", "bob")});
  EXPECT_EQ(bob.user->PendingInvitation, "hall");

  // The exact spelling uses the invitation and clears it.
  Join(h, bob, "hall");  // exactly the invitation
  EXPECT_EQ(bob.Next(), Entered("Hall", "FFFFFF"));
  EXPECT_TRUE(bob.user->PendingInvitation.empty());
  h.Send(bob, MsgLeaveRoom, 0, "Hall");
  h.ClearAll();
  // After use, the same spelling is refused again, since nothing is pending.
  Join(h, bob, "hall");  // used up
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResRoomClosed, "Hall"}}));

  // An empty join enters with the pending invitation.
  h.Send(alice, MsgInvite, 0, Fields({"HALL", "bob"}));
  h.ClearAll();
  // An empty join enters the pending invitation's room and clears it.
  Join(h, bob, "");
  EXPECT_EQ(bob.Next(), Entered("Hall", "FFFFFF"));
  EXPECT_TRUE(bob.user->PendingInvitation.empty());
  h.ClearAll();
  // An empty join with nothing pending sends nothing to anyone.
  Join(h, bob, "");  // nothing pending: nothing happens
  EXPECT_TRUE(bob.Quiet());
  EXPECT_TRUE(alice.Quiet());
}

// Checks that a member using the invitation's exact name only clears it.
TEST(Invitations, AMemberWhoJoinsWithTheInvitationsNameUsesItUpSilently) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  h.Send(alice, MsgInvite, 0, Fields({"hall", "bob"}));
  // The open room lets bob in uninvited, and the invitation stays.
  Join(h, bob, "Hall");  // another letter case: enters the open room uninvited
  EXPECT_EQ(bob.user->PendingInvitation, "hall");
  h.ClearAll();
  // The exact name from an existing member clears the invitation without a message.
  Join(h, bob, "hall");
  EXPECT_TRUE(bob.Quiet());
  EXPECT_TRUE(alice.Quiet());
  EXPECT_TRUE(bob.user->PendingInvitation.empty());
}

// Checks that an invitation can outlive its room.
TEST(Invitations, AnInvitationToADissolvedRoomCreatesItAnew) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  h.Send(alice, MsgInvite, 0, Fields({"hall", "bob"}));
  h.Send(alice, MsgLeaveRoom, 0, "Hall");
  h.ClearAll();
  // The room was dissolved, so the empty join recreates it under the invitation's spelling,
  // "hall", with bob as owner.
  Join(h, bob, "");
  EXPECT_EQ(bob.Next(), Entered("hall", "FFFFFF"));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtJoined, 0, "hall", "bob", "000000", "2")) << "the owner of the new room";
  EXPECT_TRUE(bob.user->PendingInvitation.empty());
}

// ---------------------------------------------------------------- room texts

TEST(RoomText, EveryMemberGetsTheTextWithTheRequestsSubCode) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& boss = h.LoggedIn("boss", "127.0.0.1", "0");
  Client& carol = h.LoggedIn("carol");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  Join(h, boss, "Hall");
  h.ClearAll();

  // Only the first separator splits room from text, so separator bytes inside the text reach
  // members unchanged.
  const std::string text = "one\x01two\x02three";  // the message text is passed on whole
  h.Send(bob, MsgRoomText, 0, "hall" + std::string(1, kFieldSeparator) + text);
  // The sender is a member, so it receives its own text too. Carol, outside the room, gets
  // nothing.
  const Message said = RoomEvent(EvtRoomText, 0, "Hall", "bob", "000000", text);
  for (Client* c : {&alice, &bob, &boss}) EXPECT_EQ(c->TakeAll(), Msgs{said});
  EXPECT_TRUE(carol.Quiet());

  // Any other sub code, here 200, is passed through into the event, and an empty text is allowed.
  h.Send(bob, MsgRoomText, 200, Fields({"Hall", ""}));
  EXPECT_EQ(alice.Next(), RoomEvent(EvtRoomText, 200, "Hall", "bob", "000000", ""));
  h.ClearAll();

  // Sub 13 needs room rights: the owner and a server operator have them.
  h.Send(bob, MsgRoomText, SubOperatorText, Fields({"HALL", "listen"}));
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgRoomText, SubOperatorText, ResNotPermitted, "HALL"}}));
  EXPECT_TRUE(alice.Quiet());
  h.Send(boss, MsgRoomText, SubOperatorText, Fields({"Hall", "listen"}));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtRoomText, SubOperatorText, "Hall", "boss", "000000", "listen"));
  h.Send(alice, MsgRoomText, SubOperatorText, Fields({"Hall", "me too"}));
  EXPECT_EQ(bob.Next(), RoomEvent(EvtRoomText, SubOperatorText, "Hall", "alice", "000000", "me too"));
  h.ClearAll();

  // Not a member: nothing.
  h.Send(carol, MsgRoomText, 0, Fields({"Hall", "hello?"}));
  for (Client* c : {&alice, &bob, &boss, &carol}) EXPECT_TRUE(c->Quiet());
}

// ---------------------------------------------------------------- room information

TEST(RoomInfo, AnswersMembersWithTheDescriptionAndWhetherTheyMayChangeIt) {
  Settings s;
  s.SystemRoomValues = {{"Lobby", "00FF00,Hello, all"}};
  EngineHarness h(s);
  h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& boss = h.LoggedIn("boss", "127.0.0.1", "0");
  Client& carol = h.LoggedIn("carol");
  for (Client* c : {&alice, &bob, &boss}) {
    Join(h, *c, "Hall");
    Join(h, *c, "Lobby");
  }
  // Bob becomes an operator, alice sets the topic, and carol joins, which brings Hall to four
  // members.
  h.Send(alice, MsgRoomRights, '1', Fields({"Hall", "bob"}));
  h.Send(alice, MsgRoomSettings, 0x08, Fields({"Hall", "chat", "", "", "", ""}));
  Join(h, carol, "Hall");
  h.ClearAll();

  const std::string hall = Describe("Hall", "chat", "FFFFFF", 4, 0, false, false, false);
  const std::string lobby = Describe("Lobby", "Hello, all", "00FF00", 3, 0, true, false, false);
  struct Case {
    Client* asker;
    const char* room;
    Message answer;
  };
  // The answer's sub code is '1' when the asker may change the room and '0' otherwise. In a system
  // room it is always '0'. The request's sub code 7 plays no part.
  const Case cases[] = {
      {&alice, "HALL", Message{MsgRoomInfo, '1', ResOk, hall}},  // owner
      {&bob, "Hall", Message{MsgRoomInfo, '1', ResOk, hall}},    // operator
      {&boss, "hall", Message{MsgRoomInfo, '1', ResOk, hall}},   // server operator
      {&carol, "Hall", Message{MsgRoomInfo, '0', ResOk, hall}},  // member
      {&alice, "Lobby", Message{MsgRoomInfo, '0', ResOk, lobby}},
      {&boss, "lobby", Message{MsgRoomInfo, '0', ResOk, lobby}},  // a system room, even for a server operator
  };
  // Each case gets exactly one answer, the full description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asker->user->Nickname + " " + c.room);
    h.Send(*c.asker, MsgRoomInfo, 7, c.room);
    EXPECT_EQ(c.asker->TakeAll(), Msgs{c.answer});
  }
  // Not a member, or no such room: nothing.
  h.Send(carol, MsgRoomInfo, 0, "Lobby");
  h.Send(carol, MsgRoomInfo, 0, "Nowhere");
  h.Send(carol, MsgRoomInfo, 0, "Hall\x01");
  EXPECT_TRUE(carol.Quiet());
}

// ---------------------------------------------------------------- room settings

// One request per case against a room with topic "Old", colour ABCDEF and
// member limit 9: the members see EvtSettings with the flag byte, every online
// user the list update (or the unlisting when the room is hidden afterwards).
TEST(RoomSettings, EachFlagBitInOrderWithTheOddInputs) {
  // Each case gives the flag byte, the five fields as sent, the room's starting closed and hidden
  // state, and the expected values afterwards.
  struct Case {
    const char* label;
    uint8_t flags;
    std::string topic, colour, limit, closed, hidden;
    bool startClosed, startHidden;
    std::string wantTopic, wantColour;
    int wantLimit;
    bool wantClosed, wantHidden;
  };
  // 0x08 sets topic, 0x10 colour, 0x20 limit, 0x80 closed and 0x40 hidden. An unflagged field is
  // ignored. A topic with an item end is dropped while the colour in the same request still
  // applies.
  const Case cases[] = {
      {"topic", 0x08, "News", "", "", "", "", false, false, "News", "ABCDEF", 9, false, false},
      {"empty topic", 0x08, "", "", "", "", "", false, false, "", "ABCDEF", 9, false, false},
      {"topic not flagged", 0x10, "News", "123456", "", "", "", false, false, "Old", "123456", 9, false,
       false},
      {"topic with an item end", 0x18, "a\x02z", "123456", "", "", "", false, false, "Old", "123456", 9,
       false, false},
      {"colour as sent", 0x10, "", "12ab9F", "", "", "", false, false, "Old", "12ab9F", 9, false, false},
      {"colour of five digits", 0x10, "", "12345", "", "", "", false, false, "Old", "ABCDEF", 9, false,
       false},
      {"colour of seven digits", 0x10, "", "1234567", "", "", "", false, false, "Old", "ABCDEF", 9, false,
       false},
      {"colour not hexadecimal", 0x10, "", "GG0000", "", "", "", false, false, "Old", "ABCDEF", 9, false,
       false},
      {"colour with $", 0x10, "", "$12345", "", "", "", false, false, "Old", "ABCDEF", 9, false, false},
      {"empty colour", 0x10, "", "", "", "", "", false, false, "Old", "ABCDEF", 9, false, false},
      {"limit", 0x20, "", "", "5", "", "", false, false, "Old", "ABCDEF", 5, false, false},
      {"limit after blanks", 0x20, "", "", "  7", "", "", false, false, "Old", "ABCDEF", 7, false, false},
      {"limit with plus", 0x20, "", "", "+3", "", "", false, false, "Old", "ABCDEF", 3, false, false},
      {"limit in hexadecimal", 0x20, "", "", "$1F", "", "", false, false, "Old", "ABCDEF", 31, false, false},
      {"limit -1", 0x20, "", "", "-1", "", "", false, false, "Old", "ABCDEF", 65535, false, false},
      {"limit above 16 bits", 0x20, "", "", "70000", "", "", false, false, "Old", "ABCDEF", 4464, false,
       false},
      {"limit of 32 bits in hexadecimal", 0x20, "", "", "$FFFF0005", "", "", false, false, "Old", "ABCDEF", 5,
       false, false},
      {"limit abc", 0x20, "", "", "abc", "", "", false, false, "Old", "ABCDEF", 0, false, false},
      {"limit 5x", 0x20, "", "", "5x", "", "", false, false, "Old", "ABCDEF", 0, false, false},
      {"limit empty", 0x20, "", "", "", "", "", false, false, "Old", "ABCDEF", 0, false, false},
      {"limit beyond 32 bits", 0x20, "", "", "4294967301", "", "", false, false, "Old", "ABCDEF", 0, false,
       false},
      {"limit 0", 0x20, "", "", "0", "", "", false, false, "Old", "ABCDEF", 0, false, false},
      {"limit -2 after a blank", 0x20, "", "", " -2", "", "", false, false, "Old", "ABCDEF", 65534, false,
       false},
      {"limit in small hexadecimal", 0x20, "", "", "$ff", "", "", false, false, "Old", "ABCDEF", 255, false,
       false},
      {"limit 0x10 is no number", 0x20, "", "", "0x10", "", "", false, false, "Old", "ABCDEF", 0, false,
       false},
      {"limit -$10 is no number", 0x20, "", "", "-$10", "", "", false, false, "Old", "ABCDEF", 0, false,
       false},
      {"limit $ alone", 0x20, "", "", "$", "", "", false, false, "Old", "ABCDEF", 0, false, false},
      {"limit with a blank after", 0x20, "", "", "5 ", "", "", false, false, "Old", "ABCDEF", 0, false,
       false},
      {"close", 0x80, "", "", "", "1", "", false, false, "Old", "ABCDEF", 9, true, false},
      {"close a closed room", 0x80, "", "", "", "1", "", true, false, "Old", "ABCDEF", 9, true, false},
      {"open", 0x80, "", "", "", "0", "", true, false, "Old", "ABCDEF", 9, false, false},
      {"closed flag x toggles", 0x80, "", "", "", "x", "", false, false, "Old", "ABCDEF", 9, true, false},
      {"empty closed flag toggles", 0x80, "", "", "", "", "", true, false, "Old", "ABCDEF", 9, false, false},
      {"closed flag 10 reads its first byte", 0x80, "", "", "", "10", "", false, false, "Old", "ABCDEF", 9,
       true, false},
      {"hide", 0x40, "", "", "", "", "1", false, false, "Old", "ABCDEF", 9, false, true},
      {"hide a hidden room", 0x40, "", "", "", "", "1", false, true, "Old", "ABCDEF", 9, false, true},
      {"show", 0x40, "", "", "", "", "0", false, true, "Old", "ABCDEF", 9, false, false},
      {"hidden flag x toggles", 0x40, "", "", "", "", "x", false, true, "Old", "ABCDEF", 9, false, false},
      {"empty hidden flag toggles", 0x40, "", "", "", "", "", false, false, "Old", "ABCDEF", 9, false, true},
      {"hidden flag keeps further fields", 0x40, "", "", "", "",
       "1\x01"
       "0",
       false, false, "Old", "ABCDEF", 9, false, true},
      {"no flag", 0x00, "New", "000000", "1", "1", "1", false, false, "Old", "ABCDEF", 9, false, false},
      {"other bits only", 0x07, "New", "000000", "1", "1", "1", false, false, "Old", "ABCDEF", 9, false,
       false},
      {"every bit", 0xFF, "New", "00ff00", "3", "1", "0", false, true, "New", "00ff00", 3, true, false},
      {"every bit, hidden afterwards", 0xF8, "New", "00FF00", "3", "0", "1", true, false, "New", "00FF00", 3,
       false, true},
  };
  // Each case gets a fresh harness: alice (owner) and bob in Hall, carol outside.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    Client& alice = h.LoggedIn("alice");
    Client& bob = h.LoggedIn("bob");
    Client& carol = h.LoggedIn("carol");
    Join(h, alice, "Hall");
    Join(h, bob, "Hall");
    TRoom* room = FindRoom(h, "Hall");
    room->Topic = "Old";
    room->Colour = "ABCDEF";
    room->MemberLimit = 9;
    room->Closed = c.startClosed;
    room->Hidden = c.startHidden;
    h.ClearAll();

    // The room is named in lower case, and all five fields are always sent, whatever the flags.
    h.Send(alice, MsgRoomSettings, c.flags, Fields({"hall", c.topic, c.colour, c.limit, c.closed, c.hidden}));
    EXPECT_EQ(room->Topic, c.wantTopic);
    EXPECT_EQ(room->Colour, c.wantColour);
    EXPECT_EQ(room->MemberLimit, c.wantLimit);
    EXPECT_EQ(room->Closed, c.wantClosed);
    EXPECT_EQ(room->Hidden, c.wantHidden);

    const std::string description =
        Describe("Hall", c.wantTopic, c.wantColour, 2, c.wantLimit, false, c.wantClosed, c.wantHidden);
    // When the hide bit leaves the room hidden, everyone first gets the unlisting, even if the
    // room was already hidden.
    Msgs everyone;
    if ((c.flags & 0x40) && c.wantHidden) everyone.push_back(Unlisted("Hall"));
    Msgs members = everyone;
    // Members then get EvtSettings carrying the request's flag byte and the new description.
    members.push_back(RoomEvent(EvtSettings, c.flags, "Hall", "alice", "000000", description));
    // A visible room's new description goes to every connection last.
    if (!c.wantHidden) {
      everyone.push_back(Listed(description));
      members.push_back(Listed(description));
    }
    EXPECT_EQ(alice.TakeAll(), members);
    EXPECT_EQ(bob.TakeAll(), members);
    EXPECT_EQ(carol.TakeAll(), everyone);
  }
}

// Checks who may change settings: room rights are needed, and system rooms are never changed.
TEST(RoomSettings, OnlyRoomRightsInAUserRoomMayChangeIt) {
  Settings s;
  s.SystemRoomValues = {{"Lobby", "FF0000,Welcome"}};
  EngineHarness h(s);
  h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& boss = h.LoggedIn("boss", "127.0.0.1", "0");
  Client& carol = h.LoggedIn("carol");
  for (Client* c : {&alice, &bob, &boss}) {
    Join(h, *c, "Hall");
    Join(h, *c, "Lobby");
  }
  h.ClearAll();
  // The leading empty field puts a separator right after whatever room name is prepended.
  const std::string change = Fields({"", "New", "000000", "1", "1", "1"});

  // A plain member is refused, and so is a server operator in a system room. Both replies carry
  // the name as written, with sub code 0.
  h.Send(bob, MsgRoomSettings, 0xF8, "hALL" + change);
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgRoomSettings, 0, ResNotPermitted, "hALL"}}));
  h.Send(boss, MsgRoomSettings, 0xF8, "LOBBY" + change);
  EXPECT_EQ(boss.TakeAll(), (Msgs{Message{MsgRoomSettings, 0, ResNotPermitted, "LOBBY"}}));
  // Carol is not in Hall, so her request changes nothing and gets no reply.
  h.Send(carol, MsgRoomSettings, 0xF8, "Hall" + change);  // not a member: nothing
  for (Client* c : {&alice, &bob, &boss, &carol}) EXPECT_TRUE(c->Quiet());
  // Neither room's description changed.
  EXPECT_EQ(FindRoom(h, "Hall")->Describe(), Describe("Hall", "", "FFFFFF", 3, 0, false, false, false));
  EXPECT_EQ(FindRoom(h, "Lobby")->Describe(),
            Describe("Lobby", "Welcome", "FF0000", 3, 0, true, false, false));

  // The same server operator may change a user room, here only its topic under flag 0x08.
  h.Send(boss, MsgRoomSettings, 0x08, "Hall" + change);
  EXPECT_EQ(FindRoom(h, "Hall")->Topic, "New");
}

// ---------------------------------------------------------------- hidden rooms

TEST(HiddenRooms, AHiddenRoomIsInNoListButItsEndIsTold) {
  Settings s;
  s.SystemRoomValues = {{"Lobby", "FF0000,Welcome"}};
  EngineHarness h(s);
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Join(h, alice, "Hall");
  Join(h, alice, "Open");
  // Hides Hall through the settings, so the following joins and leaves are checked against a room
  // already hidden.
  h.Send(alice, MsgRoomSettings, 0x40, Fields({"Hall", "", "", "", "", "1"}));
  h.ClearAll();

  // Entry into a hidden room still sends the reply and room events, but no list update to anyone.
  Join(h, bob, "Hall");  // entries of a hidden room: no list update
  EXPECT_EQ(bob.TakeAll(),
            (Msgs{Entered("Hall", "FFFFFF"), RoomEvent(EvtMemberPresent, 0, "Hall", "alice", "000000", "2"),
                  RoomEvent(EvtJoined, 0, "Hall", "bob", "000000", "0")}));
  EXPECT_EQ(alice.TakeAll(), Msgs{RoomEvent(EvtJoined, 0, "Hall", "bob", "000000", "0")});
  EXPECT_TRUE(carol.Quiet());

  // Hello answers three messages. The second is the room list, with the system room and "Open" but
  // not the hidden Hall.
  h.Send(carol, MsgHello, 0);
  const Msgs hello = carol.TakeAll();
  ASSERT_EQ(hello.size(), 3u);
  EXPECT_EQ(hello[1], (Message{MsgServerInfo, InfoRooms, ResOk,
                               Describe("Lobby", "Welcome", "FF0000", 0, 0, true, false, false) + kItemEnd +
                                   Describe("Open", "", "FFFFFF", 1, 0, false, false, false) + kItemEnd}));

  // Bob's departure reaches only the remaining member, with no list update.
  h.Send(bob, MsgLeaveRoom, 0, "Hall");  // departures: no list update
  EXPECT_EQ(alice.TakeAll(), Msgs{RoomEvent(EvtLeft, 0, "Hall", "bob", "000000", "")});
  EXPECT_TRUE(bob.Quiet());
  EXPECT_TRUE(carol.Quiet());

  // When the last member leaves, the dissolution is announced to all connections, though the room
  // was never listed while hidden.
  h.Send(alice, MsgLeaveRoom, 0, "Hall");  // the end is told to everyone
  for (Client* c : {&alice, &bob, &carol}) EXPECT_EQ(c->TakeAll(), Msgs{Unlisted("Hall")});
}

// Checks the room list in a Hello reply: empty at first, then in creation order.
TEST(HiddenRooms, TheRoomListOfHelloShowsRoomsInOrderAndMayBeEmpty) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  h.Send(alice, MsgHello, 0);
  Msgs hello = alice.TakeAll();
  ASSERT_EQ(hello.size(), 3u);
  // With no rooms, the room list message has empty text.
  EXPECT_EQ(hello[1], (Message{MsgServerInfo, InfoRooms, ResOk, ""}));

  Join(h, alice, "B");
  Join(h, alice, "a");
  Join(h, alice, "C");
  // 0x88 sets topic and closed on "a". The list follows creation order, B, a, C, not alphabetical
  // order.
  h.Send(alice, MsgRoomSettings, 0x88, Fields({"a", "x", "", "", "1", ""}));
  h.ClearAll();
  h.Send(alice, MsgHello, 0);
  hello = alice.TakeAll();
  ASSERT_EQ(hello.size(), 3u);
  EXPECT_EQ(hello[1].text, Describe("B", "", "FFFFFF", 1, 0, false, false, false) + kItemEnd +
                               Describe("a", "x", "FFFFFF", 1, 0, false, true, false) + kItemEnd +
                               Describe("C", "", "FFFFFF", 1, 0, false, false, false) + kItemEnd);
}

// ---------------------------------------------------------------- before login

TEST(RoomRequests, NeedALogin) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Join(h, alice, "Hall");
  Client& early = h.Connect();
  h.ClearAll();
  // Each room request from a connection not yet logged in gets ResNotLoggedIn with sub code 0 and
  // empty text, whatever sub code was sent.
  for (uint8_t code : {MsgJoinRoom, MsgInvite, MsgRoomText, MsgRoomSettings, MsgRoomInfo, MsgLeaveRoom}) {
    SCOPED_TRACE(int(code));
    h.Send(early, code, 5, Fields({"Hall", "alice"}));
    EXPECT_EQ(early.TakeAll(), (Msgs{Message{code, 0, ResNotLoggedIn, ""}}));
  }
  // An empty join, the form that would use an invitation, is refused the same way.
  h.Send(early, MsgJoinRoom, 0, "");  // also an empty join
  EXPECT_EQ(early.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResNotLoggedIn, ""}}));
  EXPECT_TRUE(alice.Quiet());
  // Nothing was created, and alice heard nothing.
  EXPECT_EQ(h.state().Rooms.size(), 1u);
}

}  // namespace
}  // namespace koru::test
