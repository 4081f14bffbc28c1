// Connections that run on an Asio loop of their own, which the engine runs in
// place of its epoll loop: the protocol bytes inside another transport
// (WebSocket messages, TLS). The engine hands them what a client sends and
// gets back what arrives as protocol bytes.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine.h"

namespace korubench {

class AsioLinks {
 public:
  struct Callbacks {
    std::function<void(Conn&)> Connected;                   // the handshake finished
    std::function<void(Conn&, std::string_view)> Received;  // protocol bytes
    std::function<void(Conn&, int)> Failed;                 // errno-like code, 0 for a close by the server
  };

  virtual ~AsioLinks() = default;

  virtual bool Open(Conn& c, uint32_t serial, int receiveBuffer) = 0;
  virtual void Close(Conn& c, bool abortive) = 0;
  virtual void Flush(Conn& c) = 0;
  virtual void SetReading(Conn& c, bool on) = 0;
  // Runs the handlers that are ready, waiting at most `wait` for the first.
  virtual void RunFor(std::chrono::nanoseconds wait) = 0;
};

// Closes a link's socket (with a reset when abortive) and marks its
// connection closed: the same for every kind of link.
template <typename Socket>
void CloseLinkSocket(Socket& socket, Conn& c, bool abortive) {
  boost::system::error_code ignored;
  if (abortive) socket.set_option(typename Socket::linger(true, 0), ignored);
  socket.close(ignored);
  c.Fd = -1;
  c.State = ConnState::Closed;
  c.Out.clear();
  c.In.clear();
}

}  // namespace korubench
