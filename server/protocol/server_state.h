// The server-wide state that every handler works on. It lives on the event
// loop's thread only, so handlers touch it without locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "login_guard.h"
#include "name_list.h"
#include "registered_users.h"
#include "registration_quota.h"
#include "server_log.h"
#include "settings.h"

namespace koru {

class TActUser;
class TRoom;

struct TempBan {
  OleDate Expiry;
  uint32_t Address;
};

struct ServerState {
  ServerState(Settings settings, LogWriter& log, Clock& clock);
  ~ServerState();

  Settings Config;
  std::vector<std::string> WelcomeText;
  NameList<TActUser*> OnlineUsers;         // in order of connection; key: nickname or placeholder
  NameList<std::unique_ptr<TRoom>> Rooms;  // system rooms first, then in order of creation
  ::koru::RegisteredUsers RegisteredUsers;
  std::vector<TempBan> TempBans;    // in order of entry
  LoginGuard Logins;                // failed passwords per address and nickname
  RegistrationQuota Registrations;  // registrations per address within the hour
  LogWriter& Log;
  Clock& Time;
  std::string SupportAddress = "support@example.invalid";
  // Console lines of handlers; tests may catch them.
  std::function<void(std::string_view)> Print;

  // The whole room list as a Hello answers it (every room not hidden),
  // built once and shared until RoomListChanged.
  const Frame& RoomListFrame();
  // Called when a room is created or removed, or changes what the list
  // shows of it (topic, colour, members, limit, closed, hidden).
  void RoomListChanged() { roomList_.reset(); }

  // Sends the frame to every entry of OnlineUsers: once to the broadcaster
  // for the connections that joined it, one Send each for the others.
  void SendToAllOnline(const Frame& frame) const;
  // Where news for every online user goes once (the server's connections);
  // none: one Send per user.
  void SetBroadcaster(Broadcaster* broadcaster) { broadcaster_ = broadcaster; }
  Broadcaster* broadcaster() const { return broadcaster_; }
  // Online users whose connections take news through the broadcaster.
  std::size_t BroadcastReceivers = 0;
  void PrintLine(std::string_view line) const;

 private:
  Frame roomList_;  // null: to be built at the next use
  Broadcaster* broadcaster_ = nullptr;
};

// Creates the system rooms from the section "System rooms".
void CreateSystemRooms(ServerState& server);
// The system rooms at the head of Rooms.
int CountSystemRooms(const ServerState& server);

}  // namespace koru
