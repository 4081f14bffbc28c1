#include "web_session.h"

#include <type_traits>

#include "transport.h"

namespace koru {

template <class NextLayer>
WebSocketUser<NextLayer>::WebSocketUser(TServer& server, NextLayer stream, uint32_t peer, uint64_t serial,
                                        std::shared_ptr<ssl::context> context)
    : ChatSession(server, peer, serial),
      context_(std::move(context)),
      ws_(std::move(stream)),
      controlWindowStart_(std::chrono::steady_clock::now()) {}

template <class NextLayer>
void WebSocketUser<NextLayer>::Accept(const http::request<http::empty_body>& request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);   // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();  // the chat's own idle rule applies
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxWebSocketMessage);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { OnControlFrame(kind); });
  ws_.async_accept(request, [self = self()](const error_code& error) {
    if (self->closed_) return;
    if (error) return self->CloseHard();
    self->open_ = true;
    self->Admit();
    if (!self->ReadingHeld()) self->ReadMore();
  });
}

template <class NextLayer>
void WebSocketUser<NextLayer>::ReadMore() {
  if (reading_ || closed_) return;
  // Never more than the input may hold, as on the TCP port.
  const std::size_t want = InputRoom(chunk_.size());
  if (want == 0) return CloseFor(websocket::close_code::too_big);  // the unfinished message fills the input
  reading_ = true;
  ws_.async_read_some(
      asio::buffer(chunk_.data(), want),
      [self = self()](const error_code& error, std::size_t size) { self->OnRead(error, size); });
}

template <class NextLayer>
void WebSocketUser<NextLayer>::OnRead(const error_code& error, std::size_t size) {
  reading_ = false;
  if (closed_) return;
  if (error) {
    // The client closed, or broke the protocol (an unmasked frame, a frame
    // over the bound): the stream has sent the fitting close frame already.
    Disconnect();
    if (readEnded_)
      CloseNow();
    else
      asio::post(server_.io(), [self = self()] { self->CloseNow(); });
    return;
  }
  if (!terminated_ && ws_.got_text())
    return CloseFor(websocket::close_code::unknown_data);  // the chat speaks bytes
  if (!TakeInput(chunk_.data(), size)) return CloseFor(websocket::close_code::too_big);
  // Once terminated, reading goes on so that the client's close frame is seen.
  if (!ReadingHeld()) ReadMore();
}

// A browser sends no pings; a client that keeps sending control frames is
// closed before the answers cost more than they are worth.
template <class NextLayer>
void WebSocketUser<NextLayer>::OnControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::close) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - controlWindowStart_ > kControlFrameWindow) {
    controlWindowStart_ = now;
    controlFrames_ = 0;
  }
  if (++controlFrames_ > kMaxControlFrames) CloseFor(websocket::close_code::policy_error);
}

template <class NextLayer>
void WebSocketUser<NextLayer>::CloseFor(websocket::close_code code) {
  if (terminated_) return;
  closeCode_ = code;
  Disconnect();
}

// What one turn queued goes out as one WebSocket message. The frames are
// built once per event and shared by every receiver; here they are laid end
// to end for this connection, so that the message goes out in one system call
// however many frames it holds. The copy stays counted in the output budget
// until the stream has taken it.
template <class NextLayer>
void WebSocketUser<NextLayer>::Flush() {
  WriteStarted();
  if (WritesHeld() || writing_ || !open_) return;
  if (queue_.empty()) {
    if (readEnded_) StartClose();
    return;
  }
  MoveQueueInto(outgoing_);
  writing_ = true;
  ws_.async_write(asio::buffer(outgoing_), [self = self()](const error_code& error, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;  // the buffer stays until the session goes
    self->WrittenOut(self->outgoing_);
    if (error) return self->WriteFailed();
    self->Flush();
  });
}

template <class NextLayer>
void WebSocketUser<NextLayer>::StartClose() {
  if (closing_ || closed_) return;
  closing_ = true;
  ws_.async_close(closeCode_, [self = self()](const error_code&) { self->CloseNow(); });
}

template <class NextLayer>
void WebSocketUser<NextLayer>::CloseNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  Socket().close(ignored);
  // The message being written stays until its handler has run; the rest goes.
  LeaveServer();
}

template <class NextLayer>
void WebSocketUser<NextLayer>::CloseHard() {
  if (closed_) return;
  error_code ignored;
  Socket().set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

template <class NextLayer>
asio::ip::tcp::socket& WebSocketUser<NextLayer>::Socket() {
  if constexpr (std::is_same_v<NextLayer, asio::ip::tcp::socket>)
    return ws_.next_layer();
  else
    return beast::get_lowest_layer(ws_).socket();
}

template class WebSocketUser<asio::ip::tcp::socket>;
template class WebSocketUser<TlsWebStream>;

}  // namespace koru
