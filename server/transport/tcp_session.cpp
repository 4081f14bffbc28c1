#include "tcp_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "session_hub.h"

namespace koru {

TcpSession::TcpSession(SessionHub& hub, TcpPoller& poller, int fd, uint32_t peer, uint64_t serial)
    : TUser(hub, peer, serial, SessionLife::Open), poller_(poller), fd_(fd) {}

// What the client sent before it was watched is reported at once.
void TcpSession::Start() {
  if (!poller_.Watch(fd_, self())) return CloseHard();
  Admit();
}

void TcpSession::Ready(uint32_t events) {
  if (writeBlocked_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    writeBlocked_ = false;
    if (Life() < SessionLife::Marked) Flush();  // a broken socket fails the write
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
    readable_ = true;
    // The client's close may come with its last bytes in one report: reading
    // goes on past a short read until it is seen, as no report follows.
    if (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) hungUp_ = true;
    OnReadable();
  }
}

// The socket is read when the kernel says there is something, or again after
// a pause when it said so meanwhile.
void TcpSession::ReadMore() {
  if (readable_) asio::post(hub_.io(), [self = self()] { self->OnReadable(); });
}

// One chunk per turn into a buffer that all connections share: a chunk is
// appended and cut into messages before anything else runs, so an idle
// connection keeps no read buffer.
void TcpSession::OnReadable() {
  if (ReadingHeld() || !readable_ || fd_ < 0) return;
  if (hub_.TurnRanLong()) {  // the turn's output first
    hub_.EndTurnSoon();
    return ReadMore();
  }
  static char chunk[kReadChunk];
  // Never more than the input may hold: its capacity stays within the bound.
  const std::size_t want = InputRoom(sizeof chunk);
  if (want == 0) return Disconnect();  // the unfinished message fills the input
  ssize_t size;
  do {
    size = ::recv(fd_, chunk, want, MSG_DONTWAIT);
  } while (size < 0 && errno == EINTR);
  if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;  // nothing after all: the next data is reported
    return;
  }
  if (size <= 0) {  // the client closed the connection, or it failed
    readable_ = false;
    peerClosed_ = true;
    broken_ = size < 0;
    Disconnect();
    if (Life() == SessionLife::Farewell) CloseGracefully();
    return;
  }
  // An unfinished message that passed the bound ends the connection. Once
  // ending, reading goes on only to drain what the client still sends, so
  // that the close does not reset the connection under our last messages.
  if (!TakeInput(chunk, static_cast<std::size_t>(size))) Disconnect();
  if (static_cast<std::size_t>(size) < want && !hungUp_) {
    readable_ = false;  // drained: the next data is reported
    return;
  }
  if (ReadingHeld()) return;
  // A full chunk: more may be waiting, and no new readiness would tell us
  // (nor of a close already reported).
  // Reading on in a later turn lets the other connections have theirs first.
  ReadMore();
}

// Hands the queue to the kernel with as few system calls as it takes: one
// sendmsg carries up to kMaxGather parts.
void TcpSession::Flush() {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  WriteStarted();
  if (WritesHeld() || writeBlocked_ || fd_ < 0) return;
  iovec parts[kMaxGather];
  while (!queue_.empty()) {
    std::size_t count = 0;
    const std::size_t offered = queue_.Gather(parts, kMaxGather, count);
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return CloseHard();
    }
    queue_.Consumed(static_cast<std::size_t>(std::max<ssize_t>(sent, 0)));
    if (sent < 0 || static_cast<std::size_t>(sent) < offered) {
      writeBlocked_ = true;  // the kernel is full for now: it says when it has room
      return;
    }
  }
  CloseWhenFlushed();
}

// After the clean-up, once the last byte is with the kernel: our FIN, and the
// close when the client's has come too. A client that has closed already
// needs no FIN of its own: the close sends it.
void TcpSession::CloseWhenFlushed() {
  if (Life() != SessionLife::Draining || !queue_.empty() || WriteScheduled()) return;
  if (!peerClosed_) ::shutdown(fd_, SHUT_WR);
  SaidFarewell();
  if (peerClosed_) CloseGracefully();
}

void TcpSession::CloseStream(bool reset) {
  if (fd_ < 0) return;
  if (reset && !broken_) {  // a connection the client has reset needs none
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  poller_.Close(std::exchange(fd_, -1));
}

}  // namespace koru
