#include "server_state.h"

#include "act_user.h"
#include "console_output.h"
#include "room.h"

namespace koru {

ServerState::ServerState(Settings settings, LogWriter& log, Clock& clock)
    : Config(std::move(settings)), Log(log), Time(clock) {}

ServerState::~ServerState() = default;

void ServerState::SendToAllOnline(const Frame& frame) const {
  for (const auto& entry : OnlineUsers) entry.Value->Send(frame);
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
    const std::size_t comma = value.find(',');
    const std::size_t p = comma == std::string::npos ? value.size() + 1 : comma + 1;  // counted from 1
    if (p == 7 && IsColourText(value.substr(0, 6))) room->Colour = value.substr(0, 6);
    room->Topic = p <= value.size() ? value.substr(p) : "";
    room->SystemRoom = true;
  }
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
