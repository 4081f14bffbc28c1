// The server's own actions on its users: the idle sweep, the online-users text,
// the expired bans, and the farewell at shutdown.
#pragma once

#include <string>

#include "server_state.h"

namespace koru {

// Disconnects (with ResIdle) every user idle for longer than the Timeout
// setting, walking OnlineUsers from the last entry to the first.
void IdleSweep(ServerState& server);

// One line per listed user: nickname, a blank, colour, CR LF.
std::string OnlineUsersText(const ServerState& server);

// Drops temporary bans whose time is up, so the list does not grow without end.
void DropExpiredBans(ServerState& server);

// Tells every user that the server shuts down and disconnects it, from the
// last entry of OnlineUsers to the first.
void SayFarewell(ServerState& server);

}  // namespace koru
