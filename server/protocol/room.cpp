/*
 * Keeps one room's members and sends its news. Create puts the room into the server's Rooms. Join
 * checks bans, the member limit and closure unless the user is invited, then tells the members
 * about the entrant. Leave removes a member and reports whether the room must now be dissolved.
 * Changes the room list shows go through Publish, which drops the cached list and broadcasts the
 * room's description unless the room is hidden. A mute outlives leaving through mutedWhileAway_,
 * which is keyed by connection serial.
 */
#include "room.h"

#include <algorithm>
#include <memory>

#include "act_user.h"
#include "server_state.h"
#include "wire.h"

namespace koru {

TRoom* TRoom::Create(ServerState& server, std::string name) {
  if (server.Rooms.Contains(name)) return nullptr;
  std::unique_ptr<TRoom> room(new TRoom(server, name));
  TRoom* created = room.get();
  // The pointer is taken before name and the owner move into Rooms, which owns the room from here.
  server.Rooms.Append(std::move(name), std::move(room));
  server.RoomListChanged();
  return created;
}

void TRoom::Join(TActUser& user, bool invited) {
  // A member who joins again gets nothing, not even a reply.
  if (MembershipOf(user)) return;
  if (!invited) {
    // A banned address is refused without a knock. A full or closed room lets its members hear the
    // knock.
    if (std::find(BannedAddresses.begin(), BannedAddresses.end(), user.PeerAddress()) !=
        BannedAddresses.end())
      return Refuse(user, ResAddressRefused, false);
    if (MemberLimit > 0 && Members.size() >= MemberLimit) return Refuse(user, ResFull, true);
    if (Closed) return Refuse(user, ResRoomClosed, true);
  }
  Membership& joined = Members.Append(user.Nickname, Membership(user, *this))->Value;
  // The first member of a user room becomes its owner; system rooms get no owner.
  if (Members.size() == 1 && !SystemRoom) joined.Rights = RoomRights::Owner;
  // A mute recorded when this connection left applies again, and the record is used up.
  joined.Muted = mutedWhileAway_.erase(user.Serial()) != 0;
  user.JoinedRooms.Append(joined);
  user.Reply(MsgJoinRoom, 0, ResOk, Name + kFieldSeparator + Colour);

  const std::string letter(1, RightsLetter(user, joined.Rights));
  const Frame entered = MakeFrame(MsgRoomEvent, EvtJoined, 0,
                                  std::string(1, '\0') + Name + kFieldSeparator + user.Nickname +
                                      kFieldSeparator + user.Colour + kFieldSeparator + letter);
  // The newcomer is last in Members. So he first gets a present event for each earlier member and
  // then his own joined event, while every other member gets only the joined event.
  for (const auto& entry : Members) {
    const Membership& member = entry.Value;
    TActUser& m = *member.User;
    if (&m != &user) {
      user.Reply(MsgRoomEvent, EvtMemberPresent, 0,
                 std::string(1, '\0') + Name + kFieldSeparator + m.Nickname + kFieldSeparator + m.Colour +
                     kFieldSeparator + RightsLetter(m, member.Rights));
    }
    m.Send(entered);
  }
  Publish();
}

void TRoom::Refuse(TActUser& user, uint8_t result, bool knock) {
  user.Reply(MsgJoinRoom, 0, result, Name);
  if (knock) SendToRoom(EvtKnock, 0, nullptr, user.Nickname);
}

bool TRoom::Leave(TActUser& user) {
  const auto entry = Members.FindWhere(user.Nickname, [&](const Membership& m) { return m.User == &user; });
  if (entry == Members.end()) return false;
  // Remembered so the mute holds again if this connection rejoins.
  if (entry->Value.Muted) mutedWhileAway_.insert(user.Serial());
  user.JoinedRooms.Remove(entry->Value);
  Members.Erase(entry);
  // An emptied user room sends no events and returns true for the caller to dissolve. An emptied
  // system room stays and is published.
  if (Members.empty() && !SystemRoom) return true;
  SendToRoom(EvtLeft, 0, &user, "");
  Publish();
  return false;
}

Membership* TRoom::MembershipOf(const TActUser& user) {
  const auto entry = Members.FindWhere(user.Nickname, [&](const Membership& m) { return m.User == &user; });
  return entry == Members.end() ? nullptr : &entry->Value;
}

Membership* TRoom::FindMember(std::string_view nickname) {
  const auto entry = Members.Find(nickname);
  return entry == Members.end() ? nullptr : &entry->Value;
}

void TRoom::MemberRenamed(const TActUser& user, std::string_view oldNickname) {
  const auto entry = Members.FindWhere(oldNickname, [&](const Membership& m) { return m.User == &user; });
  if (entry != Members.end()) Members.Rename(entry, user.Nickname);
}

void TRoom::SendToRoom(uint8_t event, uint8_t sub, const TActUser* actor, std::string_view text) {
  std::string body;
  body.reserve(Name.size() + text.size() + 32);
  // Body: the sub byte, then room name, actor nickname, actor colour and text separated by 0x01.
  // Without an actor both actor fields stay empty.
  body += static_cast<char>(sub);
  body += Name;
  body += kFieldSeparator;
  if (actor) body += actor->Nickname;
  body += kFieldSeparator;
  if (actor) body += actor->Colour;
  body += kFieldSeparator;
  body += text;
  const Frame frame = MakeFrame(MsgRoomEvent, event, 0, body);
  for (const auto& entry : Members) entry.Value.User->Send(frame);
}

std::string TRoom::Describe() const {
  std::string text = Name;
  // Field order: name, topic, colour, member count, limit, then system, closed and hidden as 1 or
  // 0.
  for (const std::string& field : {Topic, Colour, std::to_string(Members.size()), std::to_string(MemberLimit),
                                   std::string(SystemRoom ? "1" : "0"), std::string(Closed ? "1" : "0"),
                                   std::string(Hidden ? "1" : "0")}) {
    text += kFieldSeparator;
    text += field;
  }
  return text;
}

// Every change of what the room list shows ends here (a room hidden too).
void TRoom::Publish() {
  server_.RoomListChanged();
  // A hidden room is not announced. The settings handler sends SubUnlisted when a room becomes
  // hidden.
  if (Hidden) return;
  server_.SendToAllOnline(MakeFrame(MsgRoomList, SubListed, ResOk, Describe()));
}

void DissolveRoom(ServerState& server, TRoom& room) {
  server.SendToAllOnline(MakeFrame(MsgRoomList, SubUnlisted, ResOk, room.Name));
  // room.Name is read before this line; after the erase the room must not be touched.
  server.Rooms.Erase(server.Rooms.Find(room.Name));  // releases the room
  server.RoomListChanged();
}

void LeaveRoom(ServerState& server, TRoom& room, TActUser& user) {
  // The room may be destroyed inside this call, so nothing after it may use room.
  if (room.Leave(user)) DissolveRoom(server, room);
}

}  // namespace koru
