#include "tcp_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "session_hub.h"

namespace koru {

TcpSession::TcpSession(SessionHub& hub, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : TUser(hub, peer, serial, SessionLife::Open), socket_(std::move(socket)) {}

void TcpSession::Start() {
  Admit();
  if (!ReadingHeld()) ReadMore();
}

// Reading waits for the socket to become readable and then reads one chunk
// into a buffer that all connections share: a chunk is appended and cut into
// messages before anything else runs, so an idle connection keeps no read buffer.
void TcpSession::ReadMore() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = self()](const error_code& error) { self->OnReadable(error); });
}

void TcpSession::OnReadable(const error_code& error) {
  if (ReadingHeld()) return;
  static char chunk[kReadChunk];
  // Never more than the input may hold: its capacity stays within the bound.
  const std::size_t want = InputRoom(sizeof chunk);
  if (want == 0) return Disconnect();  // the unfinished message fills the input
  ssize_t size = -1;
  if (!error) {
    do {
      size = ::recv(socket_.native_handle(), chunk, want, MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadMore();  // nothing after all
  }
  if (size <= 0) {  // the client closed the connection, or it failed
    peerClosed_ = true;
    Disconnect();
    if (Life() == SessionLife::Farewell) CloseGracefully();
    return;
  }
  // An unfinished message that passed the bound ends the connection. Once
  // ending, reading goes on only to drain what the client still sends, so
  // that the close does not reset the connection under our last messages.
  if (!TakeInput(chunk, static_cast<std::size_t>(size))) Disconnect();
  if (ReadingHeld()) return;
  if (static_cast<std::size_t>(size) < want) return ReadMore();  // drained: the next data wakes us
  // A full chunk: more may be waiting, and no new readiness would tell us.
  // Reading on in a later turn lets the other connections have theirs first.
  asio::post(hub_.io(), [self = self()] { self->OnReadable({}); });
}

// Hands the queue to the kernel with as few system calls as it takes: one
// sendmsg carries up to kMaxGather frames.
void TcpSession::Flush() {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  WriteStarted();
  if (WritesHeld() || writeBlocked_) return;
  iovec parts[kMaxGather];
  while (!queue_.empty()) {
    std::size_t count = 0;
    const std::size_t offered = queue_.Gather(parts, kMaxGather, count);
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return CloseHard();
    queue_.Consumed(static_cast<std::size_t>(std::max<ssize_t>(sent, 0)));
    if (sent < 0 || static_cast<std::size_t>(sent) < offered) break;  // the kernel is full for now
  }
  if (!queue_.empty()) {
    writeBlocked_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = self()](const error_code& error) {
      self->writeBlocked_ = false;
      if (self->Life() >= SessionLife::Marked) return;
      if (error) return self->CloseHard();
      self->Flush();
    });
    return;
  }
  CloseWhenFlushed();
}

// After the clean-up, once the last byte is with the kernel: our FIN, and the
// close when the client's has come too.
void TcpSession::CloseWhenFlushed() {
  if (Life() != SessionLife::Draining || !queue_.empty() || WriteScheduled()) return;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  SaidFarewell();
  if (peerClosed_) CloseGracefully();
}

void TcpSession::CloseStream(bool reset) {
  error_code ignored;
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace koru
