// The listening socket every door shares: bind, accept until the listener
// would block, pause after a failed accept, stop. What a door does with an
// accepted socket is its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "asio_loop.h"

namespace koru {

// The old platform's maximum of 5 made a burst of logins wait for SYN
// retransmissions; this platform's maximum keeps mass logins flowing.
inline constexpr int kListenBacklog = SOMAXCONN;
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after a failed accept

class ListeningSocket {
 public:
  // A new connection: its socket (no delay, from the listener) and the peer's IPv4 address.
  using AcceptHandler = std::function<void(asio::ip::tcp::socket, uint32_t peer)>;
  // The same for a door that watches its sockets itself: the descriptor,
  // non-blocking, which the handler owns.
  using RawAcceptHandler = std::function<void(int fd, uint32_t peer)>;

  explicit ListeningSocket(asio::io_context& io) : io_(io), acceptor_(io), pauseTimer_(io) {}

  // Creates and binds the socket; the error is that of the failing socket or
  // bind call. Nobody can connect yet: a server that fails to start after
  // this leaves no connection waiting in a backlog.
  error_code Bind(uint16_t port, const std::string& bindTo);
  // Puts the bound socket into listening state.
  error_code Open();
  // Accepts until Stop; onEnd runs once when the waiting ends.
  void Start(AcceptHandler onAccept, std::function<void()> onEnd = {});
  void StartRaw(RawAcceptHandler onAccept, std::function<void()> onEnd = {});
  void Stop();

  asio::ip::tcp::endpoint LocalEndpoint() const {
    error_code ignored;
    return acceptor_.local_endpoint(ignored);
  }
  bool Stopped() const { return stopped_; }

 private:
  void WaitForConnections();
  void AcceptReady();

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pauseTimer_;
  AcceptHandler onAccept_;
  RawAcceptHandler onRawAccept_;
  std::function<void()> onEnd_;
  bool stopped_ = false;
};

}  // namespace koru
