// Requests with which a logged-in user uses rooms: entering, leaving, inviting,
// talking, asking about a room and changing its settings.
#include "act_user.h"
#include "profile_file.h"
#include "request_fields.h"
#include "room.h"
#include "wire.h"

namespace koru {
namespace {

// Room names and topics travel inside room descriptions and lists, where 0x01
// separates fields and 0x02 ends items: such bytes would break every client's lists.
bool BreaksRoomLists(std::string_view text, bool fieldSeparatorToo) {
  // The item end is always refused. The field separator is refused only when asked: names are
  // checked for it, topics are not.
  return text.find(kItemEnd) != std::string_view::npos ||
         (fieldSeparatorToo && text.find(kFieldSeparator) != std::string_view::npos);
}

}  // namespace

void TActUser::HandleMsgJoinRoom(std::string_view text) {
  // An empty text means the pending invitation. The name is cut to kMaxRoomName before any lookup,
  // so a longer name lands in the room named by its prefix.
  const std::string name((text.empty() ? std::string_view(PendingInvitation) : text).substr(0, kMaxRoomName));
  if (!RequireLogin(MsgJoinRoom)) return;
  if (name.empty()) return;

  auto existing = server_.Rooms.Find(name);
  TRoom* room = existing != server_.Rooms.end() ? existing->Value.get() : nullptr;
  // Each room a user is in makes his leave, away and colour reach more
  // people: one more than [Limits] Rooms per user is refused, as too many
  // rooms, and an invitation stays for when a room has been left.
  const int32_t perUser = server_.Config.RoomsPerUser;
  // A user already in this room passes the limit, and Join then does nothing. With RoomsPerUser 3
  // and three rooms joined, a fourth room is refused.
  if (perUser > 0 && JoinedRooms.size() >= static_cast<std::size_t>(perUser) &&
      !(room && room->MembershipOf(*this)))
    return Reply(MsgJoinRoom, 0, ResTooManyRooms, "");
  if (!room) {
    // An unfit name for a new room is dropped without a reply.
    if (BreaksRoomLists(name, true)) return;
    const int32_t limit = server_.Config.MaxUserRooms;
    // System rooms lead Rooms, so subtracting them leaves the user rooms. A negative MaxUserRooms
    // means no limit, and 0 forbids any new room.
    const auto userRooms = static_cast<int64_t>(server_.Rooms.size()) - CountSystemRooms(server_);
    if (limit >= 0 && userRooms >= limit) return Reply(MsgJoinRoom, 0, ResTooManyRooms, "");
    room = TRoom::Create(server_, name);
  }
  // Invited only on an exact match with the pending invitation, which lets Join skip bans, the
  // limit and closure.
  const bool invited = name == PendingInvitation;
  room->Join(*this, invited);
  // The invitation is spent whenever the name matched, even if Join refused nothing because the
  // user was already a member.
  if (PendingInvitation == name) PendingInvitation.clear();
}

void TActUser::HandleMsgLeaveRoom(std::string_view text) {
  Membership* membership = JoinedRoom(text);
  if (!RequireLogin(MsgLeaveRoom)) return;
  if (membership) LeaveRoom(server_, *membership->Room, *this);
}

void TActUser::HandleMsgInvite(std::string_view text) {
  if (!RequireLogin(MsgInvite)) return;
  const RoomAndNickname request = ParseRoomAndNickname(text);
  const std::string roomName(request.Room.substr(0, kMaxRoomName));

  // The invitee is looked up first, so an unknown nickname gets ResNoSuchUser even from someone
  // outside the room.
  const auto invitee = server_.OnlineUsers.Find(request.Nickname);
  if (invitee == server_.OnlineUsers.end())
    return Reply(MsgInvite, 0, ResNoSuchUser, roomName + kFieldSeparator + std::string(request.Nickname));
  const Membership* own = JoinedRoom(roomName);
  // Not being in the room, or a guest already in it, ends without a reply; only missing rights are
  // reported.
  if (!own) return;
  TActUser& guest = *invitee->Value;
  if (guest.JoinedRoom(roomName)) return;
  if (!own->HasRoomRights()) return Reply(MsgInvite, 0, ResNotPermitted, roomName);

  // One pending invitation per user: a new one replaces the old.
  guest.PendingInvitation = roomName;
  ReportAway(guest, MsgInvite, roomName);
  Reply(MsgInvite, 0, ResOk, roomName + kFieldSeparator + std::string(request.Nickname));
  guest.SendPersonal(PersonalInvitation, *this, roomName);
}

void TActUser::HandleMsgRoomText(uint8_t sub, std::string_view text) {
  if (!RequireLogin(MsgRoomText)) return;
  const RoomTextRequest request = ParseRoomText(text);
  const Membership* own = JoinedRoom(request.Room);
  if (!own) return;
  // A muted member is answered with ResMuted, and nothing reaches the room.
  if (own->Muted) return Reply(MsgRoomText, 0, ResMuted, request.Room);
  if (sub == SubOperatorText && !own->HasRoomRights())
    return Reply(MsgRoomText, SubOperatorText, ResNotPermitted, request.Room);
  own->Room->SendToRoom(EvtRoomText, sub, this, request.Text);
}

void TActUser::HandleMsgRoomInfo(std::string_view text) {
  const Membership* own = JoinedRoom(text);
  if (!RequireLogin(MsgRoomInfo)) return;
  if (!own) return;
  const TRoom& room = *own->Room;
  // The sub code tells the client whether it may change the settings, which is never allowed in a
  // system room.
  const bool mayChange = !room.SystemRoom && own->HasRoomRights();
  Reply(MsgRoomInfo, mayChange ? '1' : '0', ResOk, room.Describe());
}

void TActUser::HandleMsgRoomSettings(uint8_t flags, std::string_view text) {
  if (!RequireLogin(MsgRoomSettings)) return;
  const RoomSettingsRequest request = ParseRoomSettings(text);
  const Membership* own = JoinedRoom(request.Room);
  if (!own) return;
  TRoom& room = *own->Room;
  if (room.SystemRoom || !own->HasRoomRights())
    return Reply(MsgRoomSettings, 0, ResNotPermitted, request.Room);

  // Only settings whose flag bit is set change. A topic holding an item end is ignored; any other
  // topic is cut to kMaxTopic.
  if ((flags & SettingTopic) && !BreaksRoomLists(request.Topic, false))
    room.Topic = request.Topic.substr(0, kMaxTopic);
  if ((flags & SettingColour) && IsColourText(request.Colour)) room.Colour = request.Colour;
  // Text ParseNumber rejects sets 0, which means no limit.
  if (flags & SettingMemberLimit)
    room.MemberLimit = static_cast<uint16_t>(ParseNumber(request.MemberLimit).value_or(0));
  // FlagFromText is given the opposite of the current value as its second argument, and the flag
  // is set only when it returns 1.
  if (flags & SettingClosed) room.Closed = FlagFromText(request.Closed, room.Closed ? 0 : 1) == 1;
  if (flags & SettingHidden) {
    room.Hidden = FlagFromText(request.Hidden, room.Hidden ? 0 : 1) == 1;
    // Hiding needs this SubUnlisted because Publish announces nothing for a hidden room. Unhiding
    // is announced by Publish itself.
    if (room.Hidden) server_.SendToAllOnline(MakeFrame(MsgRoomList, SubUnlisted, ResOk, room.Name));
  }
  // Members see the new description before Publish refreshes the list for everyone.
  room.SendToRoom(EvtSettings, flags, this, room.Describe());
  room.Publish();
}

}  // namespace koru
