// Requests with which a logged-in user uses rooms: entering, leaving, inviting,
// talking, asking about a room and changing its settings.
#include "act_user.h"
#include "room.h"
#include "wire.h"

namespace koru {
namespace {

// Room names and topics travel inside room descriptions and lists, where 0x01
// separates fields and 0x02 ends items: such bytes would break every client's lists.
bool BreaksRoomLists(std::string_view text, bool fieldSeparatorToo) {
  return text.find(kItemEnd) != std::string_view::npos ||
         (fieldSeparatorToo && text.find(kFieldSeparator) != std::string_view::npos);
}

}  // namespace

void TActUser::HandleMsgJoinRoom(std::string_view text) {
  const std::string name((text.empty() ? std::string_view(PendingInvitation) : text).substr(0, kMaxRoomName));
  if (!RequireLogin(MsgJoinRoom)) return;
  if (name.empty()) return;

  auto existing = server_.Rooms.Find(name);
  TRoom* room = existing != server_.Rooms.end() ? existing->Value.get() : nullptr;
  if (!room) {
    if (BreaksRoomLists(name, true)) return;
    const int32_t limit = server_.Config.MaxUserRooms;
    const auto userRooms = static_cast<int64_t>(server_.Rooms.size()) - CountSystemRooms(server_);
    if (limit >= 0 && userRooms >= limit) return Reply(MsgJoinRoom, 0, ResTooManyRooms, "");
    room = TRoom::Create(server_, name);
  }
  const bool invited = name == PendingInvitation;
  room->Join(*this, invited);
  if (PendingInvitation == name) PendingInvitation.clear();
}

void TActUser::HandleMsgLeaveRoom(std::string_view text) {
  TRoom* room = JoinedRoom(text);
  if (!RequireLogin(MsgLeaveRoom)) return;
  if (room) room->Leave(*this);
}

void TActUser::HandleMsgInvite(std::string_view text) {
  if (!RequireLogin(MsgInvite)) return;
  SplitFields(text, kFieldSeparator, Fields, 2, 2);
  const std::string roomName = Fields[0].substr(0, kMaxRoomName);
  const std::string nickname = Fields[1];

  const auto invitee = server_.OnlineUsers.Find(nickname);
  if (invitee == server_.OnlineUsers.end())
    return Reply(MsgInvite, 0, ResNoSuchUser, roomName + kFieldSeparator + nickname);
  TRoom* room = JoinedRoom(roomName);
  if (!room) return;
  TActUser& guest = *invitee->Value;
  if (guest.JoinedRoom(roomName)) return;
  if (RightsLetter(room, false) == '0') return Reply(MsgInvite, 0, ResNotPermitted, roomName);

  guest.PendingInvitation = roomName;
  ReportAway(guest, MsgInvite, roomName);
  Reply(MsgInvite, 0, ResOk, roomName + kFieldSeparator + nickname);
  guest.SendPersonal(PersonalInvitation, *this, roomName);
}

void TActUser::HandleMsgRoomText(uint8_t sub, std::string_view text) {
  if (!RequireLogin(MsgRoomText)) return;
  SplitFields(text, kFieldSeparator, Fields, 2, 2);
  TRoom* room = JoinedRoom(Fields[0]);
  if (!room) return;
  if (room->IsMuted(*this)) return Reply(MsgRoomText, 0, ResMuted, Fields[0]);
  if (sub == SubOperatorText && RightsLetter(room, false) == '0')
    return Reply(MsgRoomText, SubOperatorText, ResNotPermitted, Fields[0]);
  room->SendToRoom(EvtRoomText, sub, this, Fields[1]);
}

void TActUser::HandleMsgRoomInfo(std::string_view text) {
  TRoom* room = JoinedRoom(text);
  if (!RequireLogin(MsgRoomInfo)) return;
  if (!room) return;
  const bool mayChange = !room->SystemRoom && RightsLetter(room, false) != '0';
  Reply(MsgRoomInfo, mayChange ? '1' : '0', ResOk, room->Describe());
}

void TActUser::HandleMsgRoomSettings(uint8_t flags, std::string_view text) {
  if (!RequireLogin(MsgRoomSettings)) return;
  SplitFields(text, kFieldSeparator, Fields, 6, 6);
  TRoom* room = JoinedRoom(Fields[0]);
  if (!room) return;
  if (room->SystemRoom || RightsLetter(room, false) == '0')
    return Reply(MsgRoomSettings, 0, ResNotPermitted, Fields[0]);

  const std::string& topic = Fields[1];
  const std::string& colour = Fields[2];
  if ((flags & 0x08) && !BreaksRoomLists(topic, false)) room->Topic = topic.substr(0, kMaxTopic);
  if ((flags & 0x10) && IsColourText(colour)) room->Colour = colour;
  if (flags & 0x20) {
    const auto limit = ParseNumber(Fields[3]);
    room->MemberLimit = static_cast<uint16_t>(limit.value_or(0));
  }
  if (flags & 0x80) room->Closed = FlagFromText(Fields[4], room->Closed ? 0 : 1) == 1;
  if (flags & 0x40) {
    room->Hidden = FlagFromText(Fields[5], room->Hidden ? 0 : 1) == 1;
    if (room->Hidden) server_.SendToAllOnline(MakeFrame(MsgRoomList, SubUnlisted, ResOk, room->Name));
  }
  room->SendToRoom(EvtSettings, flags, this, room->Describe());
  room->Publish();
}

}  // namespace koru
