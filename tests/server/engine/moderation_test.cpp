// Room moderation: who may do what, operator rights and ownership, kick, mute
// and address ban, as each member sees them byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "room.h"
#include "wire.h"

namespace koru::test {
namespace {

using Msgs = std::vector<Message>;

// Builds the one-recipient notice a test expects, such as the one a kicked member gets, with the
// fixed third field "000000" that the room events in these tests also carry after the sender.
Message Personal(uint8_t kind, std::string_view sender, std::string_view text) {
  return Notice(kind, sender, "000000", text);
}

bool Banned(const TRoom* room, std::string_view address) {
  return std::find(room->BannedAddresses.begin(), room->BannedAddresses.end(), ParseAddress(address)) !=
         room->BannedAddresses.end();
}

// ---------------------------------------------------------------- the permission table

// The room Hall with its owner, two room operators, two plain members and a
// server operator who is a member; one more user is online outside the room.
struct Cast {
  // Boss is registered as a chat operator before anyone logs in, so its login below with "0" as
  // the third argument gives it server-operator rights; the other names log in with an empty one.
  explicit Cast(EngineHarness& h) {
    h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
    // Order matters: owner joins Hall first and so becomes its owner, which kCastRoster shows as
    // "owner 2"; outsider comes last and stays out of the room.
    const char* names[] = {"owner", "op", "op2", "member", "other", "boss", "outsider"};
    int n = 1;
    for (const char* name : names) {
      const std::string address = "10.0.0." + std::to_string(n++);
      users[name] = &h.LoggedIn(name, address, std::string(name) == "boss" ? "0" : "");
      // The outsider stays online but outside Hall, as the target for invite and ban cases that
      // need someone who is not a member.
      if (std::string(name) != "outsider") h.Send(*users[name], MsgJoinRoom, 0, "Hall");
    }
    // Sub '1' makes op and op2 room operators; these two grants are the only rights changes before
    // a case runs.
    h.Send(*users["owner"], MsgRoomRights, '1', Fields({"Hall", "op"}));
    h.Send(*users["owner"], MsgRoomRights, '1', Fields({"Hall", "op2"}));
    room = FindRoom(h, "Hall");
    // Drops the join and rights traffic so each case sees only the messages its own request
    // causes.
    h.ClearAll();
  }
  // Pointers to clients the harness returned; they are only valid while that harness lives, so a
  // Cast must not outlive it.
  std::map<std::string, Client*> users;
  TRoom* room = nullptr;
};

// The cast's members and rights as one who enters is shown them.
const std::vector<std::string> kCastRoster{"owner 2", "op 1",   "op2 1",     "member 0",
                                           "other 0", "boss 3", "newcomer 0"};

// Each row runs in a fresh harness and Cast, so no case sees what an earlier row changed.
TEST(Permissions, EveryRowOfTheTable) {
  // kAllowed means an event to every member (or an invite answer); kRefused means one
  // ResNotPermitted reply and no change; kSilent means no message to anyone.
  enum Outcome { kAllowed, kRefused, kSilent };
  struct Case {
    uint8_t code, sub;
    const char* sender;
    const char* target;
    Outcome outcome;
    // Compared only for MsgRoomRights rows; the other rows leave it 0.
    char letterAfter;  // the target's room letter afterwards, for MsgRoomRights
  };
  // Sub codes are raw bytes: '0', '1' and '2' are characters for rights, while rows such as 7 and
  // 0 test sub codes outside that set.
  const Case cases[] = {
      // Revoke an operator: owner or server operator, on a member who is neither.
      {MsgRoomRights, '0', "owner", "op", kAllowed, '0'},
      {MsgRoomRights, '0', "boss", "op", kAllowed, '0'},
      {MsgRoomRights, '0', "owner", "member", kSilent, '0'},  // no operator: nothing at all
      {MsgRoomRights, '0', "op", "op2", kRefused, '1'},
      {MsgRoomRights, '0', "op", "op", kRefused, '1'},
      {MsgRoomRights, '0', "op", "member", kRefused, '0'},
      {MsgRoomRights, '0', "member", "op", kRefused, '1'},
      {MsgRoomRights, '0', "owner", "boss", kRefused, '3'},
      {MsgRoomRights, '0', "boss", "owner", kRefused, '2'},
      {MsgRoomRights, '0', "owner", "owner", kRefused, '2'},
      // Make an operator: room rights.
      {MsgRoomRights, '1', "owner", "member", kAllowed, '1'},
      {MsgRoomRights, '1', "op", "member", kAllowed, '1'},
      {MsgRoomRights, '1', "boss", "member", kAllowed, '1'},
      {MsgRoomRights, '1', "owner", "op", kAllowed, '1'},  // already one: the event all the same
      {MsgRoomRights, '1', "op", "owner", kAllowed, '2'},
      {MsgRoomRights, '1', "op", "boss", kAllowed, '3'},
      {MsgRoomRights, '1', "member", "other", kRefused, '0'},
      {MsgRoomRights, '1', "member", "member", kRefused, '0'},
      // Hand over ownership: the owner only.
      {MsgRoomRights, '2', "owner", "member", kAllowed, '2'},
      {MsgRoomRights, '2', "owner", "owner", kAllowed, '2'},
      {MsgRoomRights, '2', "boss", "member", kRefused, '0'},
      {MsgRoomRights, '2', "op", "member", kRefused, '0'},
      {MsgRoomRights, '2', "member", "member", kRefused, '0'},
      // Any other sub code: any member, nothing changes.
      {MsgRoomRights, '5', "member", "owner", kAllowed, '2'},
      {MsgRoomRights, 7, "member", "other", kAllowed, '0'},
      {MsgRoomRights, 0, "member", "op", kAllowed, '1'},
      {MsgRoomRights, '3', "member", "other", kAllowed, '0'},
      // Kick: room rights, never the owner.
      {MsgKick, 0, "op", "member", kAllowed, 0},
      {MsgKick, 0, "op", "boss", kAllowed, 0},
      {MsgKick, 0, "op", "op2", kAllowed, 0},
      {MsgKick, 0, "owner", "op", kAllowed, 0},
      {MsgKick, 0, "boss", "other", kAllowed, 0},
      {MsgKick, 0, "op", "op", kAllowed, 0},
      {MsgKick, 0, "member", "other", kRefused, 0},
      {MsgKick, 0, "op", "owner", kRefused, 0},
      {MsgKick, 0, "boss", "owner", kRefused, 0},
      {MsgKick, 0, "owner", "owner", kRefused, 0},
      // Mute: the owner on anyone; room rights on a member who is neither the owner nor the sender.
      {MsgMute, SubSet, "owner", "owner", kAllowed, 0},
      {MsgMute, SubSet, "owner", "op", kAllowed, 0},
      {MsgMute, SubSet, "owner", "boss", kAllowed, 0},
      {MsgMute, SubSet, "op", "member", kAllowed, 0},
      {MsgMute, SubSet, "op", "op2", kAllowed, 0},
      {MsgMute, SubSet, "op", "boss", kAllowed, 0},
      {MsgMute, SubSet, "boss", "member", kAllowed, 0},
      {MsgMute, SubSet, "op", "op", kRefused, 0},
      {MsgMute, SubSet, "op", "owner", kRefused, 0},
      {MsgMute, SubSet, "boss", "owner", kRefused, 0},
      {MsgMute, SubSet, "boss", "boss", kRefused, 0},
      {MsgMute, SubSet, "member", "other", kRefused, 0},
      {MsgMute, SubSet, "member", "member", kRefused, 0},
      // Ban: room rights, on anyone online.
      {MsgBan, SubSet, "op", "member", kAllowed, 0},
      {MsgBan, SubSet, "op", "owner", kAllowed, 0},
      {MsgBan, SubSet, "boss", "owner", kAllowed, 0},
      {MsgBan, SubSet, "owner", "outsider", kAllowed, 0},
      {MsgBan, SubSet, "member", "other", kRefused, 0},
      {MsgBan, SubSet, "member", "outsider", kRefused, 0},
      // Invite: room rights, the invitee not in the room.
      {MsgInvite, 0, "owner", "outsider", kAllowed, 0},
      {MsgInvite, 0, "op", "outsider", kAllowed, 0},
      {MsgInvite, 0, "boss", "outsider", kAllowed, 0},
      {MsgInvite, 0, "member", "outsider", kRefused, 0},
      {MsgInvite, 0, "owner", "member", kSilent, 0},
      // Operator text: room rights.
      {MsgRoomText, SubOperatorText, "owner", "", kAllowed, 0},
      {MsgRoomText, SubOperatorText, "op", "", kAllowed, 0},
      {MsgRoomText, SubOperatorText, "boss", "", kAllowed, 0},
      {MsgRoomText, SubOperatorText, "member", "", kRefused, 0},
      // Settings of a user room: room rights.
      {MsgRoomSettings, 0x08, "owner", "", kAllowed, 0},
      {MsgRoomSettings, 0x08, "op", "", kAllowed, 0},
      {MsgRoomSettings, 0x08, "boss", "", kAllowed, 0},
      {MsgRoomSettings, 0x08, "member", "", kRefused, 0},
      // Ending a user's connection: a server operator, on anyone.
      {MsgKickUser, 0, "boss", "member", kAllowed, 0},
      {MsgKickUser, 0, "boss", "owner", kAllowed, 0},
      {MsgKickUser, 0, "owner", "member", kRefused, 0},
      {MsgKickUser, 0, "op", "member", kRefused, 0},
      {MsgKickUser, 0, "member", "other", kRefused, 0},
  };
  // Maps a request code to the sub of the room event its allowed case sends; MsgInvite is absent
  // because invites are checked before this lookup, and .at would throw for it.
  const std::map<uint8_t, uint8_t> eventOf = {{MsgRoomRights, EvtRights}, {MsgKick, EvtKick},
                                              {MsgMute, EvtMute},         {MsgBan, EvtBan},
                                              {MsgRoomText, EvtRoomText}, {MsgRoomSettings, EvtSettings},
                                              {MsgKickUser, EvtKickedOut}};
  for (const Case& c : cases) {
    // Code and sub print as numbers, so a sub of '1' appears as 49 in the trace.
    SCOPED_TRACE("code " + std::to_string(c.code) + " sub " + std::to_string(c.sub) + " " + c.sender +
                 " on " + c.target);
    EngineHarness h;
    Cast cast(h);
    TRoom* room = cast.room;
    Client& sender = *cast.users[c.sender];
    // An empty target string, as in the room text and settings rows, means there is no target
    // client.
    Client* target = *c.target ? cast.users[c.target] : nullptr;
    // Snapshot of the room taken before the request, so a refusal can be shown to change nothing.
    const std::string description = room->Describe();

    // Room text and settings carry their own fields, ending a connection takes only the nickname,
    // and every other request is the room name then the target.
    std::string text;
    if (c.code == MsgRoomText) {
      text = Fields({"Hall", "listen"});
    } else if (c.code == MsgRoomSettings) {
      // Room name, new topic and four empty fields; only the topic is checked afterwards.
      text = Fields({"Hall", "new topic", "", "", "", ""});
    } else if (c.code == MsgKickUser) {
      text = c.target;
    } else {
      text = Fields({"Hall", c.target});
    }
    h.Send(sender, c.code, c.sub, text);

    // Even when other is the target, as when boss kicks other, the first message it receives is
    // the same event the sender gets.
    Client& witness = *cast.users["other"];  // a plain member, never the sender
    switch (c.outcome) {
      case kAllowed: {
        const Message first = sender.Next();
        // An allowed invite answers the sender with ResOk echoing the request text and leaves a
        // pending invitation on the invitee instead of a room event.
        if (c.code == MsgInvite) {
          EXPECT_EQ(first, (Message{MsgInvite, 0, ResOk, text}));
          EXPECT_EQ(target->user->PendingInvitation, "Hall");
          break;
        }
        EXPECT_EQ(first.code, MsgRoomEvent);
        EXPECT_EQ(first.sub, eventOf.at(c.code));
        EXPECT_EQ(witness.Next(), first) << "every member sees the event";
        // The mute is proven by the target trying to speak; back() is used because the target's
        // queue still holds the mute event first, and when owner mutes owner both are one client.
        if (c.code == MsgMute) {
          h.Send(*target, MsgRoomText, 0, Fields({"Hall", "hi"}));
          EXPECT_EQ(target->TakeAll().back(), (Message{MsgRoomText, 0, ResMuted, "Hall"}));
        }
        if (c.code == MsgBan) {
          // The ban is keyed on the target's peer address, so banning outsider works although it
          // is no member.
          EXPECT_TRUE(Banned(room, target->user->PeerAddressText()));
        }
        if (c.code == MsgRoomSettings) {
          EXPECT_EQ(room->Topic, "new topic");
        }
        break;
      }
      case kRefused:
        // One reply only; its sub is SubOperatorText for room text and 0 otherwise, whatever sub
        // was sent, and ending a connection is refused with empty text instead of the room name.
        EXPECT_EQ(sender.TakeAll(),
                  (Msgs{Message{c.code, uint8_t(c.code == MsgRoomText ? SubOperatorText : 0), ResNotPermitted,
                                c.code == MsgKickUser ? "" : "Hall"}}));
        EXPECT_EQ(room->Describe(), description);
        // No refusal may leave any member muted, which rules out a mute applied before the
        // permission check.
        for (const auto& member : room->Members) EXPECT_FALSE(member.Value.Muted) << member.Name;
        EXPECT_TRUE(room->BannedAddresses.empty());
        if (target) {
          EXPECT_EQ(target->user->PendingInvitation, "");
          EXPECT_FALSE(target->connection->disconnected);
          const bool wasMember = std::string(c.target) != "outsider";
          // Checks membership both ways: members still in Hall, and outsider still not in it.
          EXPECT_EQ(target->user->JoinedRoom("Hall") != nullptr, wasMember) << "a refusal puts nobody out";
        }
        break;
      case kSilent:
        // Only the sender is checked here; the loop below covers every other client.
        EXPECT_TRUE(sender.Quiet());
        break;
    }
    if (c.outcome != kAllowed) {
      // After a refusal the sender's queue was already emptied by TakeAll, so this also proves
      // nothing followed the reply.
      for (auto& [name, client] : cast.users) EXPECT_TRUE(client->Quiet()) << name;
    }

    // The rights as one who enters afterwards is shown them.
    const std::vector<std::string> roster = RosterOnEntry(h, "Hall");
    const auto shown = [&](const std::string& entry) {
      return std::find(roster.begin(), roster.end(), entry) != roster.end();
    };
    // For example, owner revoking op must show "op 0" to a newcomer, and a refused revoke of op2
    // by op must still show "op2 1".
    if (c.code == MsgRoomRights) {
      EXPECT_TRUE(shown(std::string(c.target) + " " + c.letterAfter));
    }
    // After a refusal or silence the roster must match kCastRoster entry for entry, newcomer
    // included.
    if (c.outcome != kAllowed) {
      EXPECT_EQ(roster, kCastRoster) << "a refusal changes no rights";
    }
    if (c.outcome == kAllowed && (c.code == MsgKick || c.code == MsgKickUser)) {
      EXPECT_TRUE(std::none_of(roster.begin(), roster.end(), [&](const std::string& entry) {
        // The trailing space keeps a kicked "op" from matching "op2 1".
        return entry.starts_with(std::string(c.target) + " ");
      })) << "the kicked member is gone";
    }
  }
}

// While away, boss is shown with letter 4 instead of 3, yet it can still revoke, be made operator
// and kick.
TEST(Permissions, AnAwayServerOperatorIsShownAwayAndKeepsTheRights) {
  EngineHarness h;
  Cast cast(h);
  Client& boss = *cast.users["boss"];
  // The away change is sent before ClearAll so its own messages do not end up in the expectations
  // below.
  h.Send(boss, MsgAway, 0, "away");
  h.ClearAll();
  h.Send(boss, MsgRoomRights, '0', Fields({"Hall", "op"}));
  // The event fields name the target and its letter afterwards, here op dropping to "0".
  EXPECT_EQ(boss.Next(), RoomEvent(EvtRights, RightsRevoked, "Hall", "boss", "000000", Fields({"op", "0"})));
  h.Send(*cast.users["owner"], MsgRoomRights, '1', Fields({"Hall", "boss"}));
  EXPECT_EQ(boss.Next(),
            RoomEvent(EvtRights, RightsMadeOperator, "Hall", "owner", "000000", Fields({"boss", "4"})));
  h.Send(boss, MsgKick, 0, Fields({"Hall", "op2"}));
  EXPECT_EQ(boss.Next(), RoomEvent(EvtKick, 0, "Hall", "boss", "000000", "op2"));
}

// ---------------------------------------------------------------- rights

TEST(RoomRights, HandingOverOwnershipTellsThePreviousOwnersLetterFirst) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  // Alice joins first and so owns Hall.
  for (Client* c : {&alice, &bob, &carol}) Join(h, *c, "Hall");
  h.ClearAll();

  // Room and nickname are matched regardless of letter case, yet both events carry the stored
  // spellings "Hall" and "bob".
  h.Send(alice, MsgRoomRights, '2', Fields({"hall", "BOB"}));
  // The previous owner's new letter comes first, from no sender, and then the new owner; all three
  // members see both, in this order.
  const Msgs handOver{RoomEvent(EvtRights, RightsPreviousOwner, "Hall", "", "", Fields({"alice", "1"})),
                      RoomEvent(EvtRights, RightsMadeOwner, "Hall", "alice", "000000", Fields({"bob", "2"}))};
  for (Client* c : {&alice, &bob, &carol}) EXPECT_EQ(c->TakeAll(), handOver);

  // The previous owner is an operator now: no more hand-over, no revoking.
  h.Send(alice, MsgRoomRights, '2', Fields({"Hall", "carol"}));
  // Now only an operator, alice is refused both another hand-over and revoking the new owner.
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgRoomRights, 0, ResNotPermitted, "Hall"}}));
  h.Send(alice, MsgRoomRights, '0', Fields({"Hall", "bob"}));
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgRoomRights, 0, ResNotPermitted, "Hall"}}));
  // The new owner revokes the previous one.
  h.Send(bob, MsgRoomRights, '0', Fields({"Hall", "ALICE"}));
  // Carol, a plain member, sees the revoke event; it names alice although bob typed "ALICE".
  EXPECT_EQ(carol.TakeAll(),
            (Msgs{RoomEvent(EvtRights, RightsRevoked, "Hall", "bob", "000000", Fields({"alice", "0"}))}));
  h.ClearAll();
  // Revoking a member who is no operator sends nothing.
  h.Send(bob, MsgRoomRights, '0', Fields({"Hall", "alice"}));
  // Revoking someone who holds no operator rights is silent for everyone, the revoker included.
  for (Client* c : {&alice, &bob, &carol}) EXPECT_TRUE(c->Quiet());
  // Only bob keeps a letter; "newcomer 0" is the client RosterOnEntry sends in to read the roster.
  EXPECT_EQ(RosterOnEntry(h, "Hall"),
            (std::vector<std::string>{"alice 0", "bob 2", "carol 0", "newcomer 0"}));
}

TEST(RoomRights, AServerOperatorWhoOwnsTheRoomHandsOverWithLetterThree) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({ChatOperator("boss")});
  Client& boss = h.LoggedIn("boss", "127.0.0.1", "0");
  Client& bob = h.LoggedIn("bob");
  Join(h, boss, "Hall");
  Join(h, bob, "Hall");
  // Bob is away before the hand-over, which is why his new owner letter shows as 4 rather than 2.
  h.Send(bob, MsgAway, 0, "out");
  h.ClearAll();
  h.Send(boss, MsgRoomRights, '2', Fields({"Hall", "bob"}));
  // The previous owner's letter is 3 because boss keeps its server-operator letter after losing
  // ownership.
  EXPECT_EQ(bob.TakeAll(),
            (Msgs{RoomEvent(EvtRights, RightsPreviousOwner, "Hall", "", "", Fields({"boss", "3"})),
                  RoomEvent(EvtRights, RightsMadeOwner, "Hall", "boss", "000000", Fields({"bob", "4"}))}));
  // No longer the owner, the server operator may not hand over again.
  h.ClearAll();
  h.Send(boss, MsgRoomRights, '2', Fields({"Hall", "boss"}));
  // Even naming itself, boss is refused once it no longer owns the room; its server rights do not
  // cover hand-over.
  EXPECT_EQ(boss.TakeAll(), (Msgs{Message{MsgRoomRights, 0, ResNotPermitted, "Hall"}}));
}

TEST(RoomRights, UnknownMembersAndRoomsTheSenderIsNotIn) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  Join(h, carol, "Den");
  h.ClearAll();
  for (uint8_t code : {MsgRoomRights, MsgKick, MsgMute}) {
    SCOPED_TRACE(int(code));
    // Rights need a sub of '1' to reach the member lookup; kick and mute use 0.
    const uint8_t sub = code == MsgRoomRights ? '1' : 0;
    // Nobody of that name in the room, online or not: result 15 with the fields as written.
    h.Send(alice, code, sub, Fields({"hALL", "nobody"}));
    // The reply echoes the fields as sent, "hALL" included, with sub 0.
    EXPECT_EQ(alice.TakeAll(), (Msgs{Message{code, 0, ResNoSuchUser, Fields({"hALL", "nobody"})}}));
    // Carol is online but in Den, so she counts as no such user in Hall.
    h.Send(alice, code, sub, Fields({"Hall", "carol"}));
    EXPECT_EQ(alice.TakeAll(), (Msgs{Message{code, 0, ResNoSuchUser, Fields({"Hall", "carol"})}}));
    // The sender isn't in the room: nothing, whoever is named.
    h.Send(carol, code, sub, Fields({"Hall", "bob"}));
    h.Send(carol, code, sub, Fields({"Hall", "nobody"}));
    // An empty request from a member gets no reply either.
    h.Send(alice, code, sub, "");
    for (Client* c : {&alice, &bob, &carol}) EXPECT_TRUE(c->Quiet());
  }
}

// ---------------------------------------------------------------- kick

TEST(Kick, TheMembersSeeTheKickAsTypedThenTheDepartureAndTheKickedGetsANotice) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Client& carol = h.LoggedIn("carol");
  Client& dave = h.LoggedIn("dave");
  for (Client* c : {&alice, &bob, &carol}) Join(h, *c, "Hall");
  h.ClearAll();

  // Sub 3 is ignored: the event has sub 0, the room name in its stored form, and the target
  // exactly as typed, "BoB".
  h.Send(alice, MsgKick, 3, Fields({"hall", "BoB"}));
  const Message kick = RoomEvent(EvtKick, 0, "Hall", "alice", "000000", "BoB");
  // The room list entry with the new member count goes to every logged-in client, dave included
  // although he is in no room.
  const Message two =
      Message{MsgRoomList, SubListed, ResOk, Fields({"Hall", "", "FFFFFF", "2", "0", "0", "0", "0"})};
  // Those who stay see the kick, then bob leaving, then the list update.
  const Msgs stay{kick, RoomEvent(EvtLeft, 0, "Hall", "bob", "000000", ""), two};
  EXPECT_EQ(alice.TakeAll(), stay);
  EXPECT_EQ(carol.TakeAll(), stay);
  // Bob gets no departure event; his last message is the notice naming alice, with the room as she
  // typed it.
  EXPECT_EQ(bob.TakeAll(), (Msgs{kick, two, Personal(PersonalKicked, "alice", "hall")}));
  EXPECT_EQ(dave.TakeAll(), Msgs{two});
  // Bob's text after the kick reaches nobody in Hall.
  h.Send(bob, MsgRoomText, 0, Fields({"Hall", "still here?"}));
  EXPECT_TRUE(alice.Quiet()) << "the kicked member is out";

  // The kicked member may come back, unless the room is closed.
  Join(h, bob, "Hall");
  EXPECT_EQ(bob.Next(), (Message{MsgJoinRoom, 0, ResOk, Fields({"Hall", "FFFFFF"})}));
  h.Send(alice, MsgKick, 0, Fields({"Hall", "bob"}));
  // Closed is set directly on the room; the second kick put bob out first, so his next join meets
  // the closed room.
  FindRoom(h, "Hall")->Closed = true;
  h.ClearAll();
  Join(h, bob, "Hall");
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResRoomClosed, "Hall"}}));
}

TEST(Kick, AnOperatorAloneWhoKicksItselfDissolvesTheRoom) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  // Alice makes bob an operator and leaves, so bob is the only member and holds room rights.
  h.Send(alice, MsgRoomRights, '1', Fields({"Hall", "bob"}));
  h.Send(alice, MsgLeaveRoom, 0, "Hall");
  h.ClearAll();
  h.Send(bob, MsgKick, 0, Fields({"Hall", "Bob"}));
  // Bob kicking himself, even as "Bob", removes the last member: the room becomes unlisted and he
  // still gets the kicked notice.
  EXPECT_EQ(bob.TakeAll(), (Msgs{RoomEvent(EvtKick, 0, "Hall", "bob", "000000", "Bob"),
                                 Message{MsgRoomList, SubUnlisted, ResOk, "Hall"},
                                 Personal(PersonalKicked, "bob", "Hall")}));
  // Alice, outside the room, sees only the unlisted entry.
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgRoomList, SubUnlisted, ResOk, "Hall"}}));
  EXPECT_EQ(FindRoom(h, "Hall"), nullptr);
}

// ---------------------------------------------------------------- mute

TEST(Mute, SubCodesToggleSetAndClear) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  TRoom* room = FindRoom(h, "Hall");
  h.ClearAll();
  // Room and target are written in other letter cases, yet every event names "Hall" and "bob".
  auto mute = [&](uint8_t sub) { h.Send(alice, MsgMute, sub, Fields({"hall", "BOB"})); };
  // Read from the membership: talking to find out would mix texts into the events.
  auto bobMuted = [&] { return room->MembershipOf(*bob.user)->Muted; };
  // The event's sub reports the state after the request: '1' muted, '0' not.
  const Message on = RoomEvent(EvtMute, '1', "Hall", "alice", "000000", "bob");
  const Message off = RoomEvent(EvtMute, '0', "Hall", "alice", "000000", "bob");

  mute(SubToggle);
  EXPECT_EQ(bob.TakeAll(), Msgs{on});
  EXPECT_TRUE(bobMuted());
  mute(SubToggle);
  EXPECT_EQ(bob.TakeAll(), Msgs{off});
  EXPECT_FALSE(bobMuted());
  // Clearing a mute that is not set sends no event.
  mute(SubClear);  // not muted: nothing
  EXPECT_TRUE(bob.Quiet());
  mute(SubSet);
  // Alice, the sender, received every event bob did.
  EXPECT_EQ(alice.TakeAll(), (Msgs{on, off, on}));
  mute(SubSet);  // muted already: nothing
  // Sub 5 re-sends the current state, so bob gets a second "on" without any change.
  mute(5);       // other sub codes change nothing but tell the state
  EXPECT_EQ(bob.TakeAll(), (Msgs{on, on}));
  EXPECT_TRUE(bobMuted());
  mute(SubClear);
  EXPECT_EQ(bob.TakeAll(), Msgs{off});
  // The character '1' is not one of the mute sub codes, so it only reports the current state, off.
  mute('1');
  EXPECT_EQ(bob.TakeAll(), Msgs{off});
  EXPECT_FALSE(bobMuted());
}

TEST(Mute, AMutedMemberStaysMutedInItsConnectionButNotInANewOne) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  // Bob is made an operator first, showing that room rights do not lift a mute.
  h.Send(alice, MsgRoomRights, '1', Fields({"Hall", "bob"}));
  h.Send(alice, MsgMute, SubSet, Fields({"Hall", "bob"}));
  h.ClearAll();

  h.Send(bob, MsgRoomText, 0, Fields({"HALL", "hello"}));
  // The refusal echoes the room name as typed, "HALL".
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgRoomText, 0, ResMuted, "HALL"}}));
  h.Send(bob, MsgRoomText, SubOperatorText, Fields({"Hall", "hello"}));  // the mute comes first
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgRoomText, 0, ResMuted, "Hall"}}));
  EXPECT_TRUE(alice.Quiet());

  // Leaving and entering again, or a new nickname, keeps the mute.
  h.Send(bob, MsgLeaveRoom, 0, "Hall");
  Join(h, bob, "Hall");
  // A login message on an open connection changes the nickname to robert; the mute stays with the
  // connection.
  h.Send(bob, MsgLogin, 0, Fields({"robert", ""}));
  h.ClearAll();
  h.Send(bob, MsgRoomText, 0, Fields({"Hall", "hello"}));
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgRoomText, 0, ResMuted, "Hall"}}));

  // A new connection, even of the same user from the same address, is not muted.
  h.Close(bob);
  // Same address and the nickname robert, yet a new connection: alice receives the text, so the
  // mute is neither by address nor by nickname.
  Client& again = h.LoggedIn("robert", "10.0.0.2");
  Join(h, again, "Hall");
  h.ClearAll();
  h.Send(again, MsgRoomText, 0, Fields({"Hall", "hello"}));
  EXPECT_EQ(alice.TakeAll(), Msgs{RoomEvent(EvtRoomText, 0, "Hall", "robert", "000000", "hello")});
}

// The new connection is built in the very storage of the ended one, as an
// allocator may do: only the connection's identity tells them apart.
TEST(Mute, ANewConnectionInTheStorageOfAnEndedOneIsNotMuted) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Join(h, alice, "Hall");
  // Both fake connections share one address and differ only in their second argument.
  FakeConnection ended(ParseAddress("10.0.0.2"), 9001), later(ParseAddress("10.0.0.2"), 9002);
  // Emplacing and resetting one optional reuses the same storage for both users, which the assert
  // below checks.
  std::optional<TActUser> slot;
  // Enter drives the user directly, with no harness client: admit, log in as bob, join Hall.
  auto enter = [&](Connection& connection) {
    slot.emplace(h.state(), connection);
    ASSERT_TRUE(slot->Admit());
    // A raw frame is the code byte, a 0 sub byte, then the text; the nickname ends with the field
    // separator.
    slot->HandleMessage(std::string{char(MsgLogin), 0} + "bob" + kFieldSeparator);
    slot->HandleMessage(std::string{char(MsgJoinRoom), 0} + "Hall");
    ASSERT_NE(slot->JoinedRoom("Hall"), nullptr);
  };
  enter(ended);
  h.Send(alice, MsgMute, SubSet, Fields({"Hall", "bob"}));
  slot->HandleMessage(std::string{char(MsgRoomText), 0} + "Hall" + kFieldSeparator + "muted?");
  // The muted reply is read from the ended connection's last frame, since no Client wraps it.
  ASSERT_EQ(ParseFrame(ended.frames.back()), (Message{MsgRoomText, 0, ResMuted, "Hall"}));
  const TActUser* storage = &*slot;
  // Cleanup runs before reset so bob leaves Hall before the storage is reused.
  slot->Cleanup();
  slot.reset();

  enter(later);
  // Same address in memory: the second user can only be told apart by its connection.
  ASSERT_EQ(&*slot, storage);
  h.ClearAll();
  slot->HandleMessage(std::string{char(MsgRoomText), 0} + "Hall" + kFieldSeparator + "free");
  // Alice receives "free", so the mute taken in the same storage did not carry over.
  EXPECT_EQ(alice.TakeAll(), Msgs{RoomEvent(EvtRoomText, 0, "Hall", "bob", "000000", "free")});
  slot->Cleanup();
}

// ---------------------------------------------------------------- ban

TEST(Ban, BansTheTargetsAddressForEveryUserOfIt) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Client& bob2 = h.LoggedIn("bobby", "10.0.0.2");
  Client& carol = h.LoggedIn("carol", "10.0.0.3");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  TRoom* room = FindRoom(h, "Hall");
  h.ClearAll();

  // Banning by nickname, any letter case, stores the address; the event names "bob".
  h.Send(alice, MsgBan, SubSet, Fields({"hall", "BOB"}));
  const Message on = RoomEvent(EvtBan, '1', "Hall", "alice", "000000", "bob");
  EXPECT_EQ(alice.TakeAll(), Msgs{on});
  EXPECT_EQ(bob.TakeAll(), Msgs{on});
  // Bobby shares bob's address but is not in Hall, so he hears nothing of the ban.
  EXPECT_TRUE(bob2.Quiet());
  h.Send(bob, MsgRoomText, 0, Fields({"Hall", "still here"}));
  // The ban only affects entry; bob still speaks in the room.
  EXPECT_EQ(alice.TakeAll(), Msgs{RoomEvent(EvtRoomText, 0, "Hall", "bob", "000000", "still here")})
      << "a ban puts nobody out";
  // One entry for the address, as parsed, whichever user was named.
  EXPECT_EQ(room->BannedAddresses, std::vector<uint32_t>{ParseAddress("10.0.0.2")});

  // Everyone from that address is kept out, without a knock.
  Join(h, bob2, "Hall");
  // Refused at once with ResAddressRefused, and the room's members are not told.
  EXPECT_EQ(bob2.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResAddressRefused, "Hall"}}));
  h.Send(bob, MsgLeaveRoom, 0, "Hall");
  h.ClearAll();
  Join(h, bob, "Hall");
  // Bob himself, once he has left, cannot come back in.
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResAddressRefused, "Hall"}}));
  EXPECT_TRUE(alice.Quiet());
  // Other addresses enter; an invitation passes the ban.
  Join(h, carol, "Hall");
  EXPECT_EQ(carol.Next().result, ResOk);
  // Alice invites bobby; the invited join then succeeds despite the banned address.
  h.Send(alice, MsgInvite, 0, Fields({"Hall", "bobby"}));
  h.ClearAll();
  Join(h, bob2, "Hall");
  EXPECT_EQ(bob2.TakeAll().at(0), (Message{MsgJoinRoom, 0, ResOk, Fields({"Hall", "FFFFFF"})}));
}

TEST(Ban, SubCodesAndUsersOutsideTheRoom) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice", "10.0.0.1");
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Client& carol = h.LoggedIn("carol", "10.0.0.3");
  Join(h, alice, "Hall");
  Join(h, bob, "Hall");
  TRoom* room = FindRoom(h, "Hall");
  h.ClearAll();
  auto ban = [&](uint8_t sub) { h.Send(alice, MsgBan, sub, Fields({"Hall", "Carol"})); };
  const Message on = RoomEvent(EvtBan, '1', "Hall", "alice", "000000", "carol");
  const Message off = RoomEvent(EvtBan, '0', "Hall", "alice", "000000", "carol");

  // Carol is online but outside Hall: the ban still takes effect, the members see it, and carol
  // gets nothing.
  ban(SubToggle);  // carol isn't in the room
  EXPECT_EQ(bob.TakeAll(), Msgs{on});
  EXPECT_TRUE(carol.Quiet());
  Join(h, carol, "Hall");
  EXPECT_EQ(carol.TakeAll(), (Msgs{Message{MsgJoinRoom, 0, ResAddressRefused, "Hall"}}));
  // A repeated set adds no second address; sub 9 only re-sends "on".
  ban(SubSet);  // banned already: nothing
  ban(9);       // other sub codes change nothing but tell the state
  EXPECT_EQ(bob.TakeAll(), Msgs{on});
  EXPECT_EQ(room->BannedAddresses.size(), 1u);
  ban(SubToggle);
  EXPECT_EQ(bob.TakeAll(), Msgs{off});
  // Clearing an address that is not banned sends no event.
  ban(SubClear);  // not banned: nothing
  EXPECT_TRUE(bob.Quiet());
  ban(SubSet);
  ban(SubClear);
  EXPECT_EQ(bob.TakeAll(), (Msgs{on, off}));
  // The last clear removed the only entry, so carol can join again.
  EXPECT_TRUE(room->BannedAddresses.empty());
  h.ClearAll();
  Join(h, carol, "Hall");
  EXPECT_EQ(carol.Next().result, ResOk);
}

TEST(Ban, AnUnknownUserIsReportedBeforeTheRoomIsLookedAt) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Client& bob = h.LoggedIn("bob");
  Join(h, alice, "Hall");
  h.ClearAll();
  // An unknown nickname is answered with ResNoSuchUser and the fields as sent, before membership
  // of the room is checked.
  h.Send(alice, MsgBan, SubSet, Fields({"hall", "Nobody"}));
  EXPECT_EQ(alice.TakeAll(), (Msgs{Message{MsgBan, 0, ResNoSuchUser, Fields({"hall", "Nobody"})}}));
  // Bob is not in Hall yet still gets ResNoSuchUser, because the user lookup comes first.
  h.Send(bob, MsgBan, SubSet, Fields({"Hall", "nobody"}));  // bob isn't in Hall
  EXPECT_EQ(bob.TakeAll(), (Msgs{Message{MsgBan, 0, ResNoSuchUser, Fields({"Hall", "nobody"})}}));
  // A known target from a non-member is silently ignored and bans nothing.
  h.Send(bob, MsgBan, SubSet, Fields({"Hall", "alice"}));
  EXPECT_TRUE(bob.Quiet());
  EXPECT_TRUE(alice.Quiet());
  EXPECT_TRUE(FindRoom(h, "Hall")->BannedAddresses.empty());
}

// ---------------------------------------------------------------- before login

TEST(Moderation, NeedsALogin) {
  EngineHarness h;
  Client& alice = h.LoggedIn("alice");
  Join(h, alice, "Hall");
  // Connected but never logged in.
  Client& early = h.Connect();
  h.ClearAll();
  for (uint8_t code : {MsgRoomRights, MsgKick, MsgMute, MsgBan}) {
    SCOPED_TRACE(int(code));
    h.Send(early, code, '1', Fields({"Hall", "alice"}));
    // Each request is refused with ResNotLoggedIn, sub 0 although '1' was sent, and empty text.
    EXPECT_EQ(early.TakeAll(), (Msgs{Message{code, 0, ResNotLoggedIn, ""}}));
  }
  EXPECT_TRUE(alice.Quiet());
}

}  // namespace
}  // namespace koru::test
