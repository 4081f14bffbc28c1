// What every door into the chat shares: the serial number of a new
// connection and its admission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "act_user.h"
#include "connection.h"
#include "server_state.h"

namespace koru {

// A serial number for a new connection, whichever listener accepted it; no
// two connections of a run share one.
uint64_t NewConnectionSerial();

// Makes the engine's user of a new connection and runs the admission tests
// (user limit, IP list, temporary bans), which write the log line and send the
// greeting or the refusals. A refused connection is told to disconnect.
std::unique_ptr<TActUser> AdmitChatConnection(ServerState& state, Connection& connection);

}  // namespace koru
