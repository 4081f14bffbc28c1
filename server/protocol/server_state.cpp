#include "server_state.h"

#include "act_user.h"
#include "console_output.h"
#include "room.h"
#include "system_room_value.h"
#include "wire.h"

namespace koru {

ServerState::ServerState(Settings settings, LogWriter& log, Clock& clock)
    : Config(std::move(settings)), Log(log), Time(clock) {
  // A record whose write failed leaves the table: nobody stays logged in on it.
  RegisteredUsers.SetDroppedListener([this](const UserRecord* record) {
    for (const auto& entry : OnlineUsers)
      if (entry.Value->Account == record) entry.Value->Account = nullptr;
  });
}

ServerState::~ServerState() = default;

// The order among receivers does not matter: each gets the frame in its own
// order of frames.
void ServerState::SendToAllOnline(const Frame& frame) const {
  if (BroadcastReceivers < OnlineUsers.size())
    for (const auto& entry : OnlineUsers)
      if (!entry.Value->TakesBroadcasts()) entry.Value->Send(frame);
  if (BroadcastReceivers > 0 && broadcaster_) broadcaster_->Broadcast(frame);
}

const Frame& ServerState::RoomListFrame() {
  if (roomList_) return roomList_;
  std::string rooms;
  for (const auto& entry : Rooms) {
    if (entry.Value->Hidden) continue;
    rooms += entry.Value->Describe();
    rooms += kItemEnd;
  }
  roomList_ = MakeFrame(MsgServerInfo, InfoRooms, ResOk, rooms);
  return roomList_;
}

void ServerState::PrintLine(std::string_view line) const {
  if (Print) {
    Print(line);
  } else {
    ::koru::PrintLine(line);
  }
}

void CreateSystemRooms(ServerState& server) {
  for (const auto& [name, value] : server.Config.SystemRoomValues) {
    TRoom* room = TRoom::Create(server, name);
    if (!room) continue;  // names of the section are distinct case-blind
    SystemRoomValue parsed = ParseSystemRoomValue(value);
    if (IsColourText(parsed.Colour)) room->Colour = std::move(parsed.Colour);  // else it stays white
    room->Topic = std::move(parsed.Topic);
    room->SystemRoom = true;
  }
  server.RoomListChanged();
}

int CountSystemRooms(const ServerState& server) {
  int count = 0;
  for (const auto& entry : server.Rooms) {
    if (!entry.Value->SystemRoom) break;
    ++count;
  }
  return count;
}

}  // namespace koru
