// Room events (server message 14): one table of event code, name and handler.
#include <algorithm>

#include "ansi_text.h"
#include "chat_client.h"

namespace koru::chat {
namespace {

// The last character of the text, or '0' when it is empty; the event handlers use it as the
// member's rights letter.
char LetterOf(std::string_view text) {
  return text.empty() ? '0' : text.back();
}

}  // namespace

// Built on the first call only; as a function-local static it is initialised once and the
// reference stays valid for the rest of the program.
const std::vector<RoomEventSpec>& ChatClient::RoomEvents() {
  using C = ChatClient;
  static const std::vector<RoomEventSpec> table{
      {EvtMemberPresent, "member present", &C::EvMemberPresent},
      {EvtRoomText, "room text", &C::EvRoomText},
      {EvtJoined, "joined", &C::EvJoined},
      {EvtLeft, "left", &C::EvLeft},
      {EvtAway, "away", &C::EvAway},
      {EvtBan, "ban", &C::EvBan},
      {EvtKickedOut, "disconnected by a server operator", &C::EvKickedOut},
      {EvtColour, "colour", &C::EvColour},
      {EvtMute, "mute", &C::EvMute},
      {EvtKick, "kick", &C::EvKick},
      {EvtRenamed, "renamed", &C::EvRenamed},
      {EvtRights, "rights", &C::EvRights},
      {EvtSettings, "settings", &C::EvSettings},
      {EvtKnock, "refused entry", &C::EvKnock},
  };
  return table;
}

// Adds the "[room] " prefix so that every handler below prints the same way.
void ChatClient::SayInRoom(const RoomEvent& e, const std::string& line, Outcome& out) const {
  RoomLine(out, e.Room, Cat({"[", RoomName(e.Room), "] ", line}));
}

// Appends with no check for duplicates; a member reported twice is listed twice.
void ChatClient::EvMemberPresent(const RoomEvent& e, Outcome&) {
  if (Room* room = FindRoom(e.Room))
    room->Members.push_back(Member{e.Actor, e.ActorColour, LetterOf(e.Text)});
}

// Text from an ignored nickname is dropped before anything is printed or any mention is checked.
void ChatClient::EvRoomText(const RoomEvent& e, Outcome& out) {
  if (Ignored(e.Actor)) return;
  const std::string actor = UserName(e.Actor, e.ActorColour);
  // An action is sent as "* nickname text".
  const std::string actionPrefix = "* " + e.Actor + " ";
  std::string line;
  // The text must be longer than the prefix, and operator text is never an action. For actor bob,
  // "* bob waves" prints as "* bob waves" with bob styled, while "* bob " alone prints as plain
  // text.
  if (e.EventSub != SubOperatorText && e.Text.size() > actionPrefix.size() &&
      e.Text.compare(0, actionPrefix.size(), actionPrefix) == 0)
    line = "* " + actor + " " + Printable(std::string_view(e.Text).substr(actionPrefix.size()));
  else
    line = "<" + actor + "> " + (e.EventSub == SubOperatorText ? "(operator) " : "") + Printable(e.Text);
  line = Cat({"[", RoomName(e.Room), "] ", line});
  // Your own lines never count as mentions, even if they contain your name.
  const bool mention = !IsMe(e.Actor) && MentionsMe(e.Text);
  RoomLine(out, e.Room, mention ? style_.Highlighted(line) : line, mention);
}

void ChatClient::EvJoined(const RoomEvent& e, Outcome& out) {
  MarkAnswered(MsgJoinRoom);
  Room* room = FindRoom(e.Room);
  // The member is appended before the list is built, so the IsMe filter below is what keeps you
  // out of "also here".
  if (room) room->Members.push_back(Member{e.Actor, e.ActorColour, LetterOf(e.Text)});
  // If the room is unknown, your own join falls to the else branch and prints as "entered".
  if (IsMe(e.Actor) && room) {
    std::string others;
    for (const auto& m : room->Members)
      if (!IsMe(m.Nickname)) others += (others.empty() ? " " : ", ") + UserName(m.Nickname, m.Colour);
    SayInRoom(e,
              "You are in as " + RightsWords(LetterOf(e.Text)) +
                  (others.empty() ? std::string("; nobody else is here.") : "; also here:" + others + "."),
              out);
  } else {
    SayInRoom(e, UserName(e.Actor, e.ActorColour) + " entered (" + RightsWords(LetterOf(e.Text)) + ").", out);
  }
}

void ChatClient::EvLeft(const RoomEvent& e, Outcome& out) {
  if (Room* room = FindRoom(e.Room))
    std::erase_if(room->Members, [&](const Member& m) { return SameName(m.Nickname, e.Actor); });
  SayInRoom(e, UserName(e.Actor, e.ActorColour) + " left.", out);
}

void ChatClient::EvAway(const RoomEvent& e, Outcome& out) {
  auto f = SplitFields(e.Text, 2, 2);
  if (Room* room = FindRoom(e.Room))
    if (Member* m = FindMember(*room, e.Actor)) m->Letter = LetterOf(f[1]);
  const std::string actor = UserName(e.Actor, e.ActorColour);
  // Sub-code '1' means away, with the reason from f[0] if there is one; any other code means back.
  if (e.EventSub == '1')
    SayInRoom(e, actor + " is away" + (f[0].empty() ? std::string(".") : ": " + Printable(f[0])), out);
  else
    SayInRoom(e, actor + " is back.", out);
}

void ChatClient::EvBan(const RoomEvent& e, Outcome& out) {
  MarkAnswered(MsgBan);
  // A room's address ban lasts as long as the room.
  SayInRoom(e,
            UserName(e.Actor, e.ActorColour) +
                (e.EventSub == '1'
                     ? " banned the address of " + UserName(e.Text) + " from this room until it closes."
                     : " lifted the ban on " + UserName(e.Text) + "."),
            out);
}

void ChatClient::EvKickedOut(const RoomEvent& e, Outcome& out) {
  SayInRoom(e, UserName(e.Actor, e.ActorColour) + " disconnected " + UserName(e.Text) + " from the server.",
            out);
}

void ChatClient::EvColour(const RoomEvent& e, Outcome& out) {
  if (Room* room = FindRoom(e.Room))
    if (Member* m = FindMember(*room, e.Actor)) m->Colour = e.ActorColour;
  SayInRoom(e, UserName(e.Actor, e.ActorColour) + " changed colour to " + Printable(e.ActorColour) + ".",
            out);
}

void ChatClient::EvMute(const RoomEvent& e, Outcome& out) {
  MarkAnswered(MsgMute);
  SayInRoom(e,
            UserName(e.Actor, e.ActorColour) + (e.EventSub == '1' ? " muted " : " unmuted ") +
                UserName(e.Text) + ".",
            out);
}

void ChatClient::EvKick(const RoomEvent& e, Outcome& out) {
  SayInRoom(e, UserName(e.Actor, e.ActorColour) + " kicked " + UserName(e.Text) + " out.", out);
}

void ChatClient::EvRenamed(const RoomEvent& e, Outcome& out) {
  auto f = SplitFields(e.Text, 2, 2);
  if (Room* room = FindRoom(e.Room))
    if (Member* m = FindMember(*room, f[0])) *m = Member{e.Actor, e.ActorColour, LetterOf(f[1])};
  SayInRoom(e, Printable(f[0]) + " is now known as " + UserName(e.Actor, e.ActorColour) + ".", out);
}

void ChatClient::EvRights(const RoomEvent& e, Outcome& out) {
  auto f = SplitFields(e.Text, 2, 2);
  if (Room* room = FindRoom(e.Room))
    if (Member* m = FindMember(*room, f[0])) m->Letter = LetterOf(f[1]);
  const std::string actor = UserName(e.Actor, e.ActorColour);
  const std::string target = UserName(f[0]);
  switch (e.EventSub) {
    // Only the three grants and the default case call MarkAnswered with MsgRoomRights; the
    // previous-owner and lost-server-operator notices do not.
    case RightsMadeOperator:
      MarkAnswered(MsgRoomRights);
      SayInRoom(e, actor + " made " + target + " an operator.", out);
      break;
    case RightsRevoked:
      MarkAnswered(MsgRoomRights);
      SayInRoom(e, actor + " took the operator rights of " + target + ".", out);
      break;
    case RightsMadeOwner:
      MarkAnswered(MsgRoomRights);
      SayInRoom(e, actor + " made " + target + " the owner.", out);
      break;
    case RightsPreviousOwner:
      SayInRoom(e, target + " is now " + RightsWords(LetterOf(f[1])) + ".", out);
      break;
    case RightsChatOPLost:
      SayInRoom(e, target + " is no longer a server operator.", out);
      break;
    // Any sub-code not listed above also ends up here.
    default:
      MarkAnswered(MsgRoomRights);
      SayInRoom(e, actor + " left the rights of " + target + " as they were.", out);
      break;
  }
}

void ChatClient::EvSettings(const RoomEvent& e, Outcome& out) {
  auto d = DecodeRoomDescription(e.Text);
  // A description that fails to decode drops the event without a line or a colour change.
  if (!d) return;
  // The room's colour is stored even when the colour bit is not set.
  if (Room* room = FindRoom(e.Room)) room->Colour = d->Colour;
  std::string line = UserName(e.Actor, e.ActorColour) + " changed the room:";
  // Each bit adds one part, in the order topic, colour, limit, closed, hidden. With sub-code 0x18,
  // topic "hi" and colour "red", the line ends " topic hi; colour red" after the last ';' is
  // removed, and then "." is appended.
  if (e.EventSub & 0x08) line += d->Topic.empty() ? " no topic;" : " topic " + Printable(d->Topic) + ";";
  if (e.EventSub & 0x10) line += " colour " + Printable(d->Colour) + ";";
  if (e.EventSub & 0x20)
    line += d->MemberLimit ? " limit " + std::to_string(d->MemberLimit) + ";" : std::string(" no limit;");
  if (e.EventSub & 0x80) line += d->Closed ? " closed;" : " open;";
  if (e.EventSub & 0x40) line += d->Hidden ? " hidden;" : " listed;";
  if (line.back() == ';') line.pop_back();
  SayInRoom(e, line + ".", out);
}

void ChatClient::EvKnock(const RoomEvent& e, Outcome& out) {
  // The refused person's name comes in the text, not in the actor field.
  SayInRoom(e, UserName(e.Text) + " was refused entry.", out);
}

}  // namespace koru::chat
