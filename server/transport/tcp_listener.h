// TServer: the chat listener of the plain TCP port. It creates the system
// rooms before its first accept and hands every accepted socket to a new
// TcpSession.
#pragma once

#include <cstdint>
#include <string>

#include "asio_loop.h"
#include "listening_socket.h"
#include "session_hub.h"
#include "tcp_poller.h"

namespace koru {

class TServer {
 public:
  explicit TServer(SessionHub& hub);

  // Creates and binds the listening socket; the error is that of the failing
  // socket or bind call. Nothing is accepted before Open.
  error_code Bind(uint16_t port, const std::string& bindTo);
  // Listens; the error is that of the listen call.
  error_code Open() { return listening_.Open(); }
  // Creates the system rooms, then accepts connections.
  void Start();
  // Closes the listening socket; the accept loop ends by itself.
  void Stop();
  // The address and port the listening socket is bound to.
  asio::ip::tcp::endpoint LocalEndpoint() const { return listening_.LocalEndpoint(); }

 private:
  SessionHub& hub_;
  ListeningSocket listening_;
  TcpPoller poller_;  // the accepted sockets
};

}  // namespace koru
