// What every door into the chat shares (the TCP port and the web listener):
// the admission of a new connection and the cutting of its input into
// messages, with the same bound on an unfinished message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "act_user.h"
#include "connection.h"
#include "message_buffer.h"
#include "server_state.h"

namespace koru {

// A serial number for a new connection, whichever listener accepted it; no
// two connections of a run share one.
uint64_t NewConnectionSerial();

// Makes the engine's user of a new connection and runs the admission tests
// (user limit, IP list, temporary bans), which write the log line and send the
// greeting or the refusals. A refused connection is told to disconnect.
std::unique_ptr<TActUser> AdmitChatConnection(ServerState& state, Connection& connection);

// Appends received bytes and hands every complete message to the user, also
// after one of them ended the connection. False when the unfinished message
// has outgrown its bound (the caller disconnects).
bool TakeReceivedBytes(MessageBuffer& buffer, TActUser& user, const char* data, std::size_t size);

}  // namespace koru
