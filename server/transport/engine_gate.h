// How a chat connection's admission, requests and end reach the engine when
// something stands between them: a node of a cluster passes them through the
// cluster's ordered log, and the engine sees them when they come back. Without
// a gate (one node) the session hands them to the engine at once.
#pragma once

#include <string_view>

namespace koru {

class TUser;

class EngineGate {
 public:
  virtual ~EngineGate() = default;
  // A new connection, in place of the admission tests.
  virtual void Opened(TUser& session) = 0;
  // One complete message, without its 0x1F.
  virtual void Received(TUser& session, std::string_view message) = 0;
  // The read side ended; the session closes once its queue is out.
  virtual void Ended(TUser& session) = 0;
};

}  // namespace koru
