// Room moderation: operator rights and ownership, kick, mute and address ban.
//
// Who may do what (room rights: room operator, owner or server operator, and
// always a member of the room):
//   rights "0"  owner or server operator, on a member who is neither
//   rights "1"  room rights
//   rights "2"  the owner only
//   kick        room rights, not on the owner
//   mute        the owner; or room rights on a member who is neither the owner nor the sender
//   ban         room rights; the user need not be in the room
#include "act_user.h"
#include "room.h"
#include "wire.h"

namespace koru {

bool TActUser::FindModerationTarget(uint8_t code, std::string_view text, TRoom*& room, TActUser*& target) {
  if (!RequireLogin(code)) return false;
  SplitFields(text, kFieldSeparator, Fields, 2, 2);
  const std::string& roomName = Fields[0];
  const std::string& nickname = Fields[1];
  target = nullptr;
  if (code == MsgBan) {
    const auto user = server_.OnlineUsers.Find(nickname);
    if (user == server_.OnlineUsers.end()) {
      Reply(code, 0, ResNoSuchUser, roomName + kFieldSeparator + nickname);
      return false;
    }
    target = user->Value;
  }
  room = JoinedRoom(roomName);
  if (!room) return false;
  if (code != MsgBan) {
    const auto member = room->Members.Find(nickname);
    if (member == room->Members.end()) {
      Reply(code, 0, ResNoSuchUser, roomName + kFieldSeparator + nickname);
      return false;
    }
    target = member->Value;
  }
  return true;
}

void TActUser::HandleMsgRoomRights(uint8_t sub, std::string_view text) {
  TRoom* room;
  TActUser* target;
  if (!FindModerationTarget(MsgRoomRights, text, room, target)) return;
  const std::string roomName = Fields[0];

  uint8_t eventSub = sub;
  switch (sub) {
    case '0':
      if (RightsLetter(room, false) < '2' || target->RightsLetter(room, false) > '1')
        return Reply(MsgRoomRights, 0, ResNotPermitted, roomName);
      if (!room->IsOperator(target)) return;
      room->RemoveOperator(target);
      eventSub = RightsRevoked;
      break;
    case '1':
      if (RightsLetter(room, false) == '0') return Reply(MsgRoomRights, 0, ResNotPermitted, roomName);
      room->AddOperator(target);
      eventSub = RightsMadeOperator;
      break;
    case '2':
      if (room->Owner != this) return Reply(MsgRoomRights, 0, ResNotPermitted, roomName);
      room->Owner = target;
      room->AddOperator(target);
      room->SendToRoom(EvtRights, RightsPreviousOwner, nullptr,
                       Nickname + kFieldSeparator + RightsLetter(room, true));
      eventSub = RightsMadeOwner;
      break;
    default:
      break;  // changes nothing; the event carries the request's own sub code
  }
  room->SendToRoom(EvtRights, eventSub, this, target->Nickname + kFieldSeparator + target->RightsLetter(room, true));
}

void TActUser::HandleMsgKick(std::string_view text) {
  TRoom* room;
  TActUser* target;
  if (!FindModerationTarget(MsgKick, text, room, target)) return;
  const std::string roomName = Fields[0];
  const std::string nickname = Fields[1];
  if (RightsLetter(room, false) == '0' || room->Owner == target)
    return Reply(MsgKick, 0, ResNotPermitted, roomName);

  Log().WriteLog(Nickname + " kicked " + target->Nickname + " (" + target->PeerAddressText() +
                 ") from the room " + room->Name);
  room->SendToRoom(EvtKick, 0, this, nickname);
  room->Leave(*target);  // may dissolve the room
  target->SendPersonal(PersonalKicked, *this, roomName);
}

void TActUser::HandleMsgMute(uint8_t sub, std::string_view text) {
  TRoom* room;
  TActUser* target;
  if (!FindModerationTarget(MsgMute, text, room, target)) return;
  const bool owner = room->Owner == this;
  const bool rightsOnOther = RightsLetter(room, false) != '0' && room->Owner != target && target != this;
  if (!owner && !rightsOnOther) return Reply(MsgMute, 0, ResNotPermitted, Fields[0]);

  const uint64_t serial = target->Serial();
  const auto muted = FlagAfter(sub, room->Muted.count(serial) != 0);
  if (!muted) return;
  if (*muted) {
    room->Muted.insert(serial);
  } else {
    room->Muted.erase(serial);
  }
  room->SendToRoom(EvtMute, *muted ? '1' : '0', this, target->Nickname);
}

void TActUser::HandleMsgBan(uint8_t sub, std::string_view text) {
  TRoom* room;
  TActUser* target;
  if (!FindModerationTarget(MsgBan, text, room, target)) return;
  if (RightsLetter(room, false) == '0') return Reply(MsgBan, 0, ResNotPermitted, Fields[0]);

  auto& banned = room->BannedAddresses;
  const uint32_t address = target->PeerAddress();
  const auto it = std::find(banned.begin(), banned.end(), address);
  const auto isBanned = FlagAfter(sub, it != banned.end());
  if (!isBanned) return;
  if (*isBanned && it == banned.end()) {
    banned.push_back(address);
    Log().WriteLog(Nickname + " banned " + target->PeerAddressText() + " (" + target->Nickname +
                   ") from the room " + room->Name);
  }
  if (!*isBanned && it != banned.end()) {
    banned.erase(it);
    Log().WriteLog(Nickname + " lifted the ban of " + target->PeerAddressText() + " (" + target->Nickname +
                   ") from the room " + room->Name);
  }
  room->SendToRoom(EvtBan, *isBanned ? '1' : '0', this, target->Nickname);
}

}  // namespace koru
