#include "plain_web_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "session_hub.h"

namespace koru {

namespace websocket = boost::beast::websocket;

namespace {
constexpr std::size_t kWebChunk = 4096;  // bytes per read, frame headers included
constexpr WsReadLimits kReadLimits{kMaxWebSocketMessage, kMaxReadsPerMessage, kMaxEmptyReadsPerMessage};
}  // namespace

struct PlainWebSocketSession::FrameHandler {
  PlainWebSocketSession& session;
  bool OnData(const char* data, std::size_t size) { return session.OnData(data, size); }
  bool OnControl(WsOpcode kind, std::string_view payload) { return session.OnControl(kind, payload); }
};

PlainWebSocketSession::PlainWebSocketSession(SessionHub& hub, asio::ip::tcp::socket socket, uint32_t peer,
                                             uint64_t serial)
    : TUser(hub, peer, serial, SessionLife::Handshaking),
      handshake_(std::make_unique<websocket::stream<asio::ip::tcp::socket>>(std::move(socket))),
      socket_(hub.io()),
      reader_(kReadLimits),
      controlWindowStart_(std::chrono::steady_clock::now()) {}

void PlainWebSocketSession::Accept(
    const boost::beast::http::request<boost::beast::http::empty_body>& request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();  // the chat's own idle rule applies
  timeouts.keep_alive_pings = false;
  handshake_->set_option(timeouts);
  handshake_->async_accept(request, [self = self()](const error_code& error) {
    if (self->Life() != SessionLife::Handshaking) return;  // the server is stopping
    if (error) return self->CloseHard();
    self->Opened();
  });
}

// The upgrade is answered: the socket leaves Beast's stream, which goes with
// all it holds.
void PlainWebSocketSession::Opened() {
  socket_ = std::move(handshake_->next_layer());
  handshake_.reset();
  Admit();
  if (!ReadingHeld()) ReadMore();
}

asio::ip::tcp::socket& PlainWebSocketSession::Socket() {
  return handshake_ ? handshake_->next_layer() : socket_;
}

void PlainWebSocketSession::ReadMore() {
  if (readWaiting_ || peerClosed_ || handshake_) return;
  readWaiting_ = true;
  socket_.async_wait(asio::socket_base::wait_read, [self = self()](const error_code& error) {
    self->readWaiting_ = false;
    self->OnReadable(error);
  });
}

void PlainWebSocketSession::OnReadable(const error_code& error) {
  if (ReadingHeld() || peerClosed_) return;
  static char chunk[kWebChunk];
  // Never more than the input may hold; payload is never more than what was read.
  const std::size_t want = InputRoom(sizeof chunk);
  if (want == 0) return CloseFor(WsClose::TooBig);  // the unfinished message fills the input
  ssize_t size = -1;
  if (!error) {
    do {
      size = ::recv(socket_.native_handle(), chunk, want, MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadMore();  // nothing after all
  }
  if (size <= 0) return PeerGone();
  // After a broken frame, the client's close or a fault the rest cannot be
  // read as frames: it is only drained.
  if (!reader_.Done()) {
    FrameHandler handler{*this};
    const WsClose fault = reader_.Feed(chunk, static_cast<std::size_t>(size), handler);
    if (fault != WsClose::Normal) CloseFor(fault);
  }
  if (ReadingHeld() || peerClosed_) return;
  if (static_cast<std::size_t>(size) < want) return ReadMore();  // drained: the next data wakes us
  // A full chunk: more may wait. Reading on in a later turn lets the others have theirs first.
  asio::post(hub_.io(), [self = self()] { self->OnReadable({}); });
}

bool PlainWebSocketSession::OnData(const char* data, std::size_t size) {
  if (TakeInput(data, size)) return true;
  CloseFor(WsClose::TooBig);  // the unfinished protocol message passed its bound
  return false;
}

bool PlainWebSocketSession::OnControl(WsOpcode kind, std::string_view payload) {
  if (kind == WsOpcode::Close) {
    // Answered with the same code once what is queued is out; nothing after it is read.
    closeEcho_.assign(payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
    peerClosed_ = true;
    Disconnect();
    if (Life() == SessionLife::Farewell) CloseGracefully();  // ours is out already
    return false;
  }
  // A browser sends no pings; a client that keeps sending control frames is
  // closed before the answers cost more than they are worth.
  const auto now = std::chrono::steady_clock::now();
  if (now - controlWindowStart_ > kControlFrameWindow) {
    controlWindowStart_ = now;
    controlFrames_ = 0;
  }
  if (++controlFrames_ > kMaxControlFrames) {
    CloseFor(WsClose::PolicyError);
    return false;
  }
  if (kind == WsOpcode::Ping && !goodbyeQueued_ && Life() < SessionLife::Farewell) {
    output_.AddControl(WsControlFrame(WsOpcode::Pong, payload));
    Flush();
  }
  return true;
}

void PlainWebSocketSession::PeerGone() {
  peerClosed_ = true;
  Disconnect();
  if (Life() == SessionLife::Farewell) CloseGracefully();
}

void PlainWebSocketSession::CloseFor(WsClose code) {
  if (Life() != SessionLife::Open) return;
  closeCode_ = code;
  Disconnect();
}

// Hands the queue to the kernel (see WsOutput). Once the clean-up has run and
// all is out, our close frame; once that is out, our FIN.
void PlainWebSocketSession::Flush() {
  WriteStarted();
  if (WritesHeld() || writeBlocked_ || !Admitted() || handshake_) return;
  while (true) {
    const WsOutput::Wrote wrote = output_.WriteTo(socket_.native_handle(), queue_);
    if (wrote == WsOutput::Wrote::Failed) return CloseHard();
    if (wrote == WsOutput::Wrote::Blocked) return WaitUntilWritable();
    if (goodbyeQueued_) {  // our close frame is out: the close when the client's has come too
      error_code ignored;
      socket_.shutdown(asio::socket_base::shutdown_send, ignored);
      SaidFarewell();
      if (peerClosed_) CloseGracefully();
      return;
    }
    if (Life() != SessionLife::Draining || WriteScheduled()) return;
    output_.AddControl(closeEcho_.empty() && !peerClosed_ ? WsCloseFrame(closeCode_)
                                                          : WsControlFrame(WsOpcode::Close, closeEcho_));
    goodbyeQueued_ = true;
  }
}

void PlainWebSocketSession::WaitUntilWritable() {
  writeBlocked_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [self = self()](const error_code& error) {
    self->writeBlocked_ = false;
    if (self->Life() >= SessionLife::Marked) return;
    if (error) return self->CloseHard();
    self->Flush();
  });
}

void PlainWebSocketSession::CloseStream(bool reset) {
  error_code ignored;
  if (reset) Socket().set_option(asio::socket_base::linger(true, 0), ignored);
  Socket().close(ignored);
}

}  // namespace koru
