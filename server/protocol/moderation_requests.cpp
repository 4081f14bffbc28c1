// Moderation: operator rights and ownership, kick, mute and address ban within
// a room, and the server operator's kick off the server.
//
// Who may do what (room rights: room operator, owner or server operator, and
// always a member of the room):
//   rights "0"  owner or server operator, on a member who is neither
//   rights "1"  room rights
//   rights "2"  the owner only
//   kick        room rights, not on the owner
//   mute        the owner; or room rights on a member who is neither the owner nor the sender
//   ban         room rights; the user need not be in the room
//   kick user   a server operator, on anyone online
#include <algorithm>

#include "act_user.h"
#include "request_fields.h"
#include "room.h"
#include "wire.h"

namespace koru {

namespace {

// " [#3 tcp; target #7 web]": the ids and doors of the moderator's connection
// and of the connection acted on.
std::string ModerationTag(const TActUser& actor, const TActUser& target) {
  return " [" + actor.LogId() + "; target " + target.LogId() + "]";
}

}  // namespace

struct ModerationTarget {
  RoomAndNickname Request;
  Membership* Own;               // the sender's membership of the room
  TActUser* Target;              // the user acted on
  Membership* TargetMembership;  // nothing for a ban of a user outside the room
};

std::optional<ModerationTarget> TActUser::FindModerationTarget(uint8_t code, std::string_view text) {
  if (!RequireLogin(code)) return std::nullopt;
  const RoomAndNickname request = ParseRoomAndNickname(text);
  const auto noSuchUser = [&] {
    Reply(code, 0, ResNoSuchUser,
          std::string(request.Room) + kFieldSeparator + std::string(request.Nickname));
    return std::nullopt;
  };
  TActUser* target = nullptr;
  if (code == MsgBan) {
    const auto user = server_.OnlineUsers.Find(request.Nickname);
    if (user == server_.OnlineUsers.end()) return noSuchUser();
    target = user->Value;
  }
  Membership* own = JoinedRoom(request.Room);
  if (!own) return std::nullopt;
  Membership* targetMembership = own->Room->FindMember(request.Nickname);
  if (code != MsgBan) {
    if (!targetMembership) return noSuchUser();
    target = targetMembership->User;
  }
  return ModerationTarget{request, own, target, targetMembership};
}

void TActUser::HandleMsgRoomRights(uint8_t sub, std::string_view text) {
  const auto found = FindModerationTarget(MsgRoomRights, text);
  if (!found) return;
  Membership& own = *found->Own;
  Membership& target = *found->TargetMembership;
  TRoom& room = *own.Room;
  const std::string_view roomName = found->Request.Room;

  uint8_t eventSub = sub;
  switch (sub) {
    case RightsRequestRevoke:
      if (!own.HasOwnerRights() || target.HasOwnerRights())
        return Reply(MsgRoomRights, 0, ResNotPermitted, roomName);
      if (!target.IsRoomOperator()) return;
      target.Rights = RoomRights::Member;
      eventSub = RightsRevoked;
      break;
    case RightsRequestOperator:
      if (!own.HasRoomRights()) return Reply(MsgRoomRights, 0, ResNotPermitted, roomName);
      target.Rights = std::max(target.Rights, RoomRights::Operator);
      eventSub = RightsMadeOperator;
      break;
    case RightsRequestOwner:
      if (!own.IsRoomOwner()) return Reply(MsgRoomRights, 0, ResNotPermitted, roomName);
      own.Rights = RoomRights::Operator;  // the previous owner stays an operator
      target.Rights = RoomRights::Owner;
      room.SendToRoom(EvtRights, RightsPreviousOwner, nullptr,
                      Nickname + kFieldSeparator + RightsLetter(*this, own.Rights));
      eventSub = RightsMadeOwner;
      break;
    default:
      break;  // changes nothing; the event carries the request's own sub code
  }
  const TActUser& member = *target.User;
  room.SendToRoom(EvtRights, eventSub, this,
                  member.Nickname + kFieldSeparator + RightsLetter(member, target.Rights));
}

void TActUser::HandleMsgKick(std::string_view text) {
  const auto found = FindModerationTarget(MsgKick, text);
  if (!found) return;
  const Membership& own = *found->Own;
  TActUser& target = *found->Target;
  TRoom& room = *own.Room;
  if (!own.HasRoomRights() || found->TargetMembership->IsRoomOwner())
    return Reply(MsgKick, 0, ResNotPermitted, found->Request.Room);

  Log().WriteLog(Nickname + " kicked " + target.Nickname + " (" + target.PeerAddressText() +
                 ") from the room " + room.Name + ModerationTag(*this, target));
  room.SendToRoom(EvtKick, 0, this, found->Request.Nickname);
  LeaveRoom(server_, room, target);  // may dissolve the room
  target.SendPersonal(PersonalKicked, *this, found->Request.Room);
}

void TActUser::HandleMsgMute(uint8_t sub, std::string_view text) {
  const auto found = FindModerationTarget(MsgMute, text);
  if (!found) return;
  const Membership& own = *found->Own;
  Membership& target = *found->TargetMembership;
  const bool rightsOnOther = own.HasRoomRights() && !target.IsRoomOwner() && target.User != this;
  if (!own.IsRoomOwner() && !rightsOnOther) return Reply(MsgMute, 0, ResNotPermitted, found->Request.Room);

  const auto muted = FlagAfter(sub, target.Muted);
  if (!muted) return;
  target.Muted = *muted;
  own.Room->SendToRoom(EvtMute, *muted ? '1' : '0', this, target.User->Nickname);
}

void TActUser::HandleMsgBan(uint8_t sub, std::string_view text) {
  const auto found = FindModerationTarget(MsgBan, text);
  if (!found) return;
  const Membership& own = *found->Own;
  const TActUser& target = *found->Target;
  TRoom& room = *own.Room;
  if (!own.HasRoomRights()) return Reply(MsgBan, 0, ResNotPermitted, found->Request.Room);

  auto& banned = room.BannedAddresses;
  const uint32_t address = target.PeerAddress();
  const auto it = std::find(banned.begin(), banned.end(), address);
  const auto isBanned = FlagAfter(sub, it != banned.end());
  if (!isBanned) return;
  if (*isBanned && it == banned.end()) {
    banned.push_back(address);
    Log().WriteLog(Nickname + " banned " + target.PeerAddressText() + " (" + target.Nickname +
                   ") from the room " + room.Name + ModerationTag(*this, target));
  }
  if (!*isBanned && it != banned.end()) {
    banned.erase(it);
    Log().WriteLog(Nickname + " lifted the ban of " + target.PeerAddressText() + " (" + target.Nickname +
                   ") from the room " + room.Name + ModerationTag(*this, target));
  }
  room.SendToRoom(EvtBan, *isBanned ? '1' : '0', this, target.Nickname);
}

void TActUser::HandleMsgKickUser(std::string_view text) {
  if (!RequireLogin(MsgKickUser)) return;
  if (!IsChatOP()) return Reply(MsgKickUser, 0, ResNotPermitted, "");
  const KickUserRequest request = ParseKickUser(text);
  const auto found = server_.OnlineUsers.Find(request.Nickname);
  if (found == server_.OnlineUsers.end()) return Reply(MsgKickUser, 0, ResNoSuchUser, request.Nickname);
  TActUser& target = *found->Value;

  Log().WriteLog(Nickname + " kicked " + target.Nickname + " (" + target.PeerAddressText() +
                 ") off the server" + ModerationTag(*this, target));
  if (request.BanMinutes) {
    const int32_t minutes = *request.BanMinutes;
    server_.TempBans.push_back({server_.Time.Now() + minutes * kOleMinute, target.PeerAddress()});
    Log().WriteLog(Nickname + " banned " + target.PeerAddressText() + " (" + target.Nickname +
                   ") from the server for " + std::to_string(minutes) +
                   (minutes == 1 ? " minute" : " minutes") + ModerationTag(*this, target));
  }
  for (const Membership& membership : target.JoinedRooms)
    membership.Room->SendToRoom(EvtKickedOut, 0, this, target.Nickname);
  target.Reply(MsgDisconnect, 0, ResKicked, Nickname);
  Reply(MsgKickUser, 0, ResOk, target.Nickname);
  target.Disconnect();
}

}  // namespace koru
