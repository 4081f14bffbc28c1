#include "websocket_session.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "chunk_read.h"
#include "session_hub.h"

namespace koru {

namespace websocket = boost::beast::websocket;

namespace {
constexpr std::size_t kWebChunk = 4096;  // bytes per read, frame headers included
constexpr WsReadLimits kReadLimits{kMaxWebSocketMessage, kMaxReadsPerMessage, kMaxEmptyReadsPerMessage};
}  // namespace

template <class Transport>
struct WebSocketSession<Transport>::FrameHandler {
  WebSocketSession& session;
  bool OnData(const char* data, std::size_t size) { return session.OnData(data, size); }
  bool OnControl(WsOpcode kind, std::string_view payload) { return session.OnControl(kind, payload); }
};

template <class Transport>
WebSocketSession<Transport>::WebSocketSession(SessionHub& hub, Layer layer, uint32_t peer, uint64_t serial)
    : TUser(hub, peer, serial, SessionLife::Handshaking),
      handshake_(std::make_unique<websocket::stream<Layer>>(std::move(layer))),
      transport_(hub.io()),
      reader_(kReadLimits),
      controlWindowStart_(std::chrono::steady_clock::now()) {}

template <class Transport>
void WebSocketSession<Transport>::Accept(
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

// The upgrade is answered: the stream under Beast's leaves it, and Beast's
// goes with all it holds.
template <class Transport>
void WebSocketSession<Transport>::Opened() {
  transport_.Take(std::move(handshake_->next_layer()));
  handshake_.reset();
  Admit();
  if (!ReadingHeld()) ReadMore();
}

template <class Transport>
asio::ip::tcp::socket& WebSocketSession<Transport>::Socket() {
  return handshake_ ? Transport::SocketOf(handshake_->next_layer()) : transport_.Socket();
}

template <class Transport>
auto WebSocketSession<Transport>::ReadyHandler() {
  return [self = self()](const error_code& error) {
    self->readWaiting_ = false;
    self->OnReadable(error);
  };
}

template <class Transport>
void WebSocketSession<Transport>::ReadMore() {
  if (readWaiting_ || peerClosed_ || handshake_) return;
  readWaiting_ = true;
  transport_.Socket().async_wait(asio::socket_base::wait_read, ReadyHandler());
}

template <class Transport>
void WebSocketSession<Transport>::OnReadable(const error_code& error) {
  if (ReadingHeld() || peerClosed_) return;
  static char chunk[kWebChunk];
  // Never more than the input may hold; payload is never more than what was read.
  const std::size_t want = InputRoom(sizeof chunk);
  if (want == 0) return CloseFor(WsClose::TooBig);  // the unfinished message fills the input
  std::size_t size = 0;
  const ReadOutcome read = ReadChunk(transport_, error, chunk, want, size, readWaiting_, ReadyHandler());
  if (read == ReadOutcome::WaitRead) return ReadMore();  // nothing after all
  if (read == ReadOutcome::WaitWrite) return;            // TLS answers something first
  if (read == ReadOutcome::Ended) return PeerGone();
  // After a broken frame, the client's close or a fault the rest cannot be
  // read as frames: it is only drained.
  if (!reader_.Done()) {
    FrameHandler handler{*this};
    const WsClose fault = reader_.Feed(chunk, size, handler);
    if (fault != WsClose::Normal) CloseFor(fault);
  }
  if (ReadingHeld() || peerClosed_) return;
  // Drained: the next data wakes us (a wait finds what came meanwhile).
  if (size < want && !transport_.Buffered()) return ReadMore();
  // A full chunk, or TLS holds more: more may wait. Reading on in a later
  // turn lets the others have theirs first.
  asio::post(hub_.io(), [self = self()] { self->OnReadable({}); });
}

template <class Transport>
bool WebSocketSession<Transport>::OnData(const char* data, std::size_t size) {
  if (TakeInput(data, size)) return true;
  CloseFor(WsClose::TooBig);  // the unfinished protocol message passed its bound
  return false;
}

template <class Transport>
bool WebSocketSession<Transport>::OnControl(WsOpcode kind, std::string_view payload) {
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

template <class Transport>
void WebSocketSession<Transport>::PeerGone() {
  peerClosed_ = true;
  Disconnect();
  if (Life() == SessionLife::Farewell) CloseGracefully();
}

template <class Transport>
void WebSocketSession<Transport>::CloseFor(WsClose code) {
  if (Life() != SessionLife::Open) return;
  closeCode_ = code;
  Disconnect();
}

// Hands the queue to the kernel (see WsOutput). Once the clean-up has run and
// all is out, our close frame; once that is out, our FIN.
template <class Transport>
void WebSocketSession<Transport>::Flush() {
  WriteStarted();
  if (WritesHeld() || writeBlocked_ || !Admitted() || handshake_) return;
  while (true) {
    const WsOutput::Wrote wrote = output_.WriteTo(transport_, queue_);
    if (wrote == WsOutput::Wrote::Failed) return CloseHard();
    if (wrote == WsOutput::Wrote::Blocked) return FlushWhenWritable(transport_.Socket(), writeBlocked_);
    if (goodbyeQueued_) {  // our close frame is out: the close when the client's has come too
      if (farewellSaid_) return;
      // Inside TLS close_notify goes first; then the FIN.
      const ByteSink::Sent said = transport_.Goodbye();
      if (said == ByteSink::Sent::Failed) return CloseHard();
      if (said == ByteSink::Sent::Blocked) return FlushWhenWritable(transport_.Socket(), writeBlocked_);
      farewellSaid_ = true;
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

template <class Transport>
void WebSocketSession<Transport>::CloseStream(bool reset) {
  error_code ignored;
  if (reset) Socket().set_option(asio::socket_base::linger(true, 0), ignored);
  Socket().close(ignored);
}

template class WebSocketSession<SocketTransport>;
template class WebSocketSession<TlsTransport>;

}  // namespace koru
