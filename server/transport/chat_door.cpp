#include "chat_door.h"

#include <algorithm>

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

bool TakeReceivedBytes(MessageBuffer& buffer, TActUser& user, const char* data, std::size_t size) {
  // The input holds at most its bound, so a long delivery goes in by parts,
  // each cut into messages before the next.
  for (;;) {
    const std::size_t taken = std::min(size, buffer.Room());
    buffer.Append(data, taken);
    data += taken;
    size -= taken;
    buffer.CutMessages([&user](std::string_view message) { user.HandleMessage(message); });
    if (size == 0) return true;
    if (buffer.Full()) return false;
  }
}

}  // namespace koru
