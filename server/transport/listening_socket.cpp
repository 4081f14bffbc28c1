#include "listening_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "console_output.h"

namespace koru {

error_code ListeningSocket::Bind(uint16_t port, const std::string& bindTo) {
  error_code error;
  acceptor_.open(asio::ip::tcp::v4(), error);
  if (error) return error;
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port held by a running listener still fails.
  acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  // A dotted address only (names are resolved before, ResolveBindTo): what
  // is no address is refused, not taken for 255.255.255.255.
  in_addr parsed{};
  if (bindTo != "*" && inet_pton(AF_INET, bindTo.c_str(), &parsed) != 1) {
    acceptor_.close(error);
    return error_code(EINVAL, boost::system::system_category());
  }
  const uint32_t address = bindTo == "*" ? INADDR_ANY : ntohl(parsed.s_addr);
  acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(address), port), error);
  if (error) return error;
  // Accepted sockets inherit it: no system call per connection.
  acceptor_.set_option(asio::ip::tcp::no_delay(true), error);
  return error;
}

error_code ListeningSocket::Open() {
  error_code error;
  acceptor_.listen(kListenBacklog, error);
  if (error) return error;
  acceptor_.non_blocking(true, error);
  return error;
}

void ListeningSocket::Start(AcceptHandler onAccept, std::function<void()> onEnd) {
  onAccept_ = std::move(onAccept);
  onEnd_ = std::move(onEnd);
  WaitForConnections();
}

void ListeningSocket::StartRaw(RawAcceptHandler onAccept, std::function<void()> onEnd) {
  onRawAccept_ = std::move(onAccept);
  onEnd_ = std::move(onEnd);
  WaitForConnections();
}

void ListeningSocket::Stop() {
  if (stopped_) return;
  stopped_ = true;
  error_code ignored;
  pauseTimer_.cancel();
  acceptor_.close(ignored);
}

void ListeningSocket::WaitForConnections() {
  acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, [this](const error_code& error) {
    if (stopped_ || error) {
      if (onEnd_) onEnd_();
      return;
    }
    AcceptReady();
  });
}

// Accepts until the listener would block: one accept per wake-up makes mass
// logins slow. A door that watches its sockets itself gets them non-blocking
// from the accept, without a system call more.
void ListeningSocket::AcceptReady() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | (onRawAccept_ ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      // Gone before it was taken, or interrupted: the next one.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (stopped_) return;
      PrintLine("An error occured while accepting a connection (Code " + std::to_string(error) + ").");
      // Out of descriptors, say: pause instead of spinning on the error.
      pauseTimer_.expires_after(kAcceptPause);
      pauseTimer_.async_wait([this](const error_code& e) {
        if (!e && !stopped_) WaitForConnections();
      });
      return;
    }
    const uint32_t address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    if (onRawAccept_) {
      onRawAccept_(fd, address);
      continue;
    }
    error_code error;
    asio::ip::tcp::socket socket(io_);
    socket.assign(asio::ip::tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      continue;
    }
    onAccept_(std::move(socket), address);
  }
  WaitForConnections();
}

}  // namespace koru
