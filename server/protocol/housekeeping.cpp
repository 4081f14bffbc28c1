/*
 * Carries out the server's timed and shutdown actions over OnlineUsers: dropping idle users,
 * listing visible users, clearing ended temporary bans and saying farewell. The two walks that
 * disconnect users go over a copy of the user pointers taken in list order and visit it from the
 * last one.
 */
#include "housekeeping.h"

#include <algorithm>
#include <iterator>

#include "act_user.h"
#include "wire.h"

namespace koru {
namespace {

template <class F>
void ForEachOnlineFromLast(ServerState& server, F&& f) {
  // Disconnecting never removes an entry at once (the clean-up runs later), so
  // collecting first keeps the walk safe whatever the transport does.
  std::vector<TActUser*> users;
  users.reserve(server.OnlineUsers.size());
  for (const auto& entry : server.OnlineUsers) users.push_back(entry.Value);
  std::for_each(users.rbegin(), users.rend(), f);
}

}  // namespace

void IdleSweep(ServerState& server) {
  const int32_t timeout = server.Config.Timeout;
  // A Timeout of zero or less turns the sweep off.
  if (timeout <= 0) return;
  const OleDate now = server.Time.Now();
  ForEachOnlineFromLast(server, [&](TActUser* user) {
    // Timeout is in minutes. With 5, a user last active more than five minutes ago is dropped, and
    // one at exactly five stays.
    if (user->LastActivity + timeout * kOleMinute < now) {
      server.Log.WriteLog("Disconnected " + user->PeerAddressText() + " (" + user->LogName() + ") after " +
                          std::to_string(timeout) + (timeout == 1 ? " idle minute" : " idle minutes") +
                          user->LogTag());
      // The reply is queued before the disconnect, and queued frames still go out before the
      // close.
      user->Reply(MsgDisconnect, 0, ResIdle, "");
      user->Disconnect();
    }
  });
}

std::string OnlineUsersText(const ServerState& server) {
  std::string text;
  for (const auto& entry : server.OnlineUsers) {
    if (entry.Value->Hidden) continue;
    text += entry.Name + " " + entry.Value->Colour + "\r\n";
  }
  return text;
}

void DropExpiredBans(ServerState& server) {
  const OleDate now = server.Time.Now();
  // A ban ending exactly now counts as ended.
  std::erase_if(server.TempBans, [&](const TempBan& ban) { return ban.Expiry <= now; });
}

void SayFarewell(ServerState& server) {
  ForEachOnlineFromLast(server, [](TActUser* user) {
    user->Reply(MsgDisconnect, 0, ResShutdown, "");
    user->Disconnect();
  });
}

}  // namespace koru
