/*
 * Drives a chat connection over Beast's WebSocket stream once the HTTP upgrade request is in hand.
 * Accept configures the stream and answers the handshake, and Opened follows only while the
 * session is still Handshaking. AcceptChunk gets the size of each payload read, counts reads per
 * message and, on the first read of a message not yet done, starts a timer. The timer compares the
 * kernel's count of received bytes with the payload seen. CloseFor acts only while the session is
 * Open, and CloseStream stops the timer before the base class closes the stream.
 */
#include "web_session.h"

#include <type_traits>

#include "socket_bytes.h"

namespace koru {

template <class NextLayer>
WebSocketSession<NextLayer>::WebSocketSession(SessionHub& hub, NextLayer stream, uint32_t peer,
                                              uint64_t serial, std::shared_ptr<ssl::context> context)
    : Base(hub, peer, serial),
      context_(std::move(context)),
      ws_(std::move(stream)),
      controlWindowStart_(std::chrono::steady_clock::now()) {}

template <class NextLayer>
void WebSocketSession<NextLayer>::Accept(const http::request<http::empty_body>& request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);   // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();  // the chat's own idle rule applies
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // A message above kMaxWebSocketMessage fails the read; each outgoing message goes as one binary
  // frame, never split.
  ws_.read_message_max(kMaxWebSocketMessage);
  ws_.auto_fragment(false);
  ws_.binary(true);
  // Every ping, pong and close reaches OnControlFrame, which counts all but the close.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { OnControlFrame(kind); });
  auto self = std::static_pointer_cast<WebSocketSession>(this->shared_from_this());
  ws_.async_accept(request, [self](const error_code& error) {
    if (self->Life() != SessionLife::Handshaking) return;  // the server is stopping
    if (error) return self->CloseHard();
    self->Opened();
  });
}

template <class NextLayer>
bool WebSocketSession<NextLayer>::AcceptChunk(std::size_t size) {
  // A text message is refused with 1003: the chat speaks bytes.
  if (ws_.got_text()) {
    CloseFor(websocket::close_code::unknown_data);
    return false;
  }
  ++messageReads_;
  if (size == 0) ++emptyMessageReads_;
  // Both counters are per message: many reads, or many that bring no payload, mean a message cut
  // into pieces too small to be worth the work.
  if (messageReads_ > kMaxReadsPerMessage || emptyMessageReads_ > kMaxEmptyReadsPerMessage) {
    CloseFor(websocket::close_code::policy_error);
    return false;
  }
  payloadSinceCheck_ += size;
  // A finished message resets the counters and stops its watch; a message spread over several
  // reads is watched from its first read on.
  if (ws_.is_message_done()) {
    messageReads_ = emptyMessageReads_ = 0;
    if (progressTimer_) progressTimer_->cancel();
  } else if (messageReads_ == 1) {
    WatchMessage();
  }
  return true;
}

template <class NextLayer>
void WebSocketSession<NextLayer>::WatchMessage() {
  const auto received = SocketBytesReceived(Socket().native_handle());
  // Without a byte count from the socket the message goes unwatched.
  if (!received) return;
  receivedAtCheck_ = *received;
  payloadSinceCheck_ = 0;
  messageStarted_ = std::chrono::steady_clock::now();
  if (!progressTimer_) progressTimer_ = std::make_unique<asio::steady_timer>(this->hub_.io());
  progressTimer_->expires_after(kMessageProgressCheck);
  progressTimer_->async_wait(
      [self = std::static_pointer_cast<WebSocketSession>(this->shared_from_this())](const error_code& error) {
        if (!error) self->CheckMessageProgress();
      });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::CheckMessageProgress() {
  if (this->Life() != SessionLife::Open || messageReads_ == 0) return;
  const auto received = SocketBytesReceived(Socket().native_handle());
  if (!received) return;
  // While the server holds the reading (pacing, a disk wait) the client's
  // later bytes wait in the kernel: nothing to judge then.
  const bool judged = !this->ReadingHeld();
  // Example: with 1000 payload bytes since the last check, more than 2000 plus
  // kMessageFramingAllowance received bytes means the traffic is mostly frame headers, so the
  // connection is dropped without a close handshake.
  if (judged && *received - receivedAtCheck_ > 2 * payloadSinceCheck_ + kMessageFramingAllowance) {
    this->hub_.state().Log.WriteLog(std::string("WebSocket frames without payload from ")
                                        .append(DottedAddress(this->PeerAddress()))
                                        .append(": connection closed [#")
                                        .append(std::to_string(this->Serial()))
                                        .append(" web]"));
    return this->CloseHard();
  }
  // However steadily it comes, a message that takes longer than kMaxMessageTime in all is refused.
  if (std::chrono::steady_clock::now() - messageStarted_ > kMaxMessageTime)
    return CloseFor(websocket::close_code::policy_error);
  // The next interval is judged from here.
  receivedAtCheck_ = *received;
  payloadSinceCheck_ = 0;
  progressTimer_->expires_after(kMessageProgressCheck);
  progressTimer_->async_wait(
      [self = std::static_pointer_cast<WebSocketSession>(this->shared_from_this())](const error_code& error) {
        if (!error) self->CheckMessageProgress();
      });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::CloseStream(bool reset) {
  // The timer's handler holds the session; cancelling makes it end with an error, so no check runs
  // on a closed stream.
  if (progressTimer_) progressTimer_->cancel();
  Base::CloseStream(reset);
}

// A browser sends no pings; a client that keeps sending control frames is
// closed before the answers cost more than they are worth.
template <class NextLayer>
void WebSocketSession<NextLayer>::OnControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::close) return;
  const auto now = std::chrono::steady_clock::now();
  // A fixed window: the count starts again once kControlFrameWindow has passed since the window
  // began.
  if (now - controlWindowStart_ > kControlFrameWindow) {
    controlWindowStart_ = now;
    controlFrames_ = 0;
  }
  if (++controlFrames_ > kMaxControlFrames) CloseFor(websocket::close_code::policy_error);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::CloseFor(websocket::close_code code) {
  // A session that is no longer Open keeps the code it had.
  if (this->Life() != SessionLife::Open) return;
  closeCode_ = code;
  this->Disconnect();
}

template <class NextLayer>
asio::ip::tcp::socket& WebSocketSession<NextLayer>::Socket() {
  // A plain stream is the socket itself; under TLS the socket sits in the lowest layer.
  if constexpr (std::is_same_v<NextLayer, asio::ip::tcp::socket>)
    return ws_.next_layer();
  else
    return beast::get_lowest_layer(ws_).socket();
}

template class WebSocketSession<TlsWebStream>;

}  // namespace koru
