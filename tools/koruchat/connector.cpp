/*
 * Resolves a host and port and connects to them without blocking: each resolved address gets a
 * non-blocking socket in turn until one connects, one is pending, or all fail. Start resets
 * everything and sets the deadline; Continue, called once the socket is writable or the deadline
 * has passed, settles a pending connect or goes on with the addresses after it. Fail and Release
 * both free the address list, and Release hands over the socket and returns to Idle.
 */
#include "connector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace koru::chat {

Connector::~Connector() {
  CloseSocket();
  if (addresses_) freeaddrinfo(addresses_);
}

void Connector::CloseSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connector::Fail(std::string error) {
  CloseSocket();
  if (addresses_) freeaddrinfo(addresses_);
  addresses_ = next_ = nullptr;
  error_ = std::move(error);
  state_ = State::Failed;
}

Connector::State Connector::Start(const std::string& host, const std::string& port,
                                  std::chrono::steady_clock::duration timeout) {
  CloseSocket();
  if (addresses_) freeaddrinfo(addresses_);
  addresses_ = next_ = nullptr;
  error_.clear();
  deadline_ = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses_); rc != 0) {
    // getaddrinfo's output is not defined on failure, so it is cleared first and Fail does not
    // free it.
    addresses_ = nullptr;
    Fail(gai_strerror(rc));
    return state_;
  }
  return TryFrom(addresses_);
}

Connector::State Connector::TryFrom(addrinfo* a) {
  // Reported when the list is empty or holds no further address.
  int lastError = ECONNREFUSED;
  for (; a; a = a->ai_next) {
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd_ < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
      next_ = nullptr;
      state_ = State::Connected;
      return state_;
    }
    if (errno == EINPROGRESS) {
      // Marks where to go on if this pending connect turns out to fail.
      next_ = a->ai_next;
      state_ = State::InProgress;
      return state_;
    }
    lastError = errno;
    CloseSocket();
  }
  Fail(std::strerror(lastError));
  return state_;
}

Connector::State Connector::Continue() {
  if (state_ != State::InProgress) return state_;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
  // A zero SO_ERROR can still mean pending, so only a known peer counts as connected.
  if (error == 0) {
    // Still connecting unless the peer is known.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
      state_ = State::Connected;
      return state_;
    }
    if (std::chrono::steady_clock::now() >= deadline_) Fail("no answer (timed out)");
    return state_;
  }
  CloseSocket();
  if (std::chrono::steady_clock::now() >= deadline_) {
    Fail("no answer (timed out)");
    return state_;
  }
  const State tried = TryFrom(next_);
  // With no addresses left, TryFrom reports ECONNREFUSED; the pending connect's own error is shown
  // instead.
  if (tried == State::Failed) error_ = std::strerror(error);
  return state_;
}

int Connector::Release() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0) {
    // Blocking again: sends of a few bytes from the terminal loop.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (addresses_) freeaddrinfo(addresses_);
  addresses_ = next_ = nullptr;
  state_ = State::Idle;
  return fd;
}

}  // namespace koru::chat
