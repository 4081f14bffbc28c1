/*
 * Hands out connection serials from a counter starting at 1, and builds each connection's engine
 * user, disconnecting the connection when admission fails.
 */
#include "chat_door.h"

namespace koru {

uint64_t NewConnectionSerial() {
  static uint64_t next = 1;  // the loop's thread only
  return next++;
}

std::unique_ptr<TActUser> AdmitChatConnection(ServerState& state, Connection& connection) {
  auto user = std::make_unique<TActUser>(state, connection);
  if (!user->Admit()) connection.Disconnect();
  return user;
}

}  // namespace koru
