#include "web_session.h"

#include "transport.h"

namespace koru {

WebSocketUser::WebSocketUser(TServer& server, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : ChatSession(server, peer, serial),
      ws_(std::move(socket)),
      controlWindowStart_(std::chrono::steady_clock::now()) {}

void WebSocketUser::Accept(const http::request<http::empty_body>& request) {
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

void WebSocketUser::ReadMore() {
  if (reading_ || closed_) return;
  // Never more than the input may hold, as on the TCP port.
  const std::size_t want = InputRoom(chunk_.size());
  if (want == 0) return CloseFor(websocket::close_code::too_big);  // the unfinished message fills the input
  reading_ = true;
  ws_.async_read_some(
      asio::buffer(chunk_.data(), want),
      [self = self()](const error_code& error, std::size_t size) { self->OnRead(error, size); });
}

void WebSocketUser::OnRead(const error_code& error, std::size_t size) {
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
void WebSocketUser::OnControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::close) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - controlWindowStart_ > kControlFrameWindow) {
    controlWindowStart_ = now;
    controlFrames_ = 0;
  }
  if (++controlFrames_ > kMaxControlFrames) CloseFor(websocket::close_code::policy_error);
}

void WebSocketUser::CloseFor(websocket::close_code code) {
  if (terminated_) return;
  closeCode_ = code;
  Disconnect();
}

// What one turn queued goes out as one WebSocket message. The frames are
// built once per event and shared by every receiver; here they are laid end
// to end for this connection, so that the message goes out in one system call
// however many frames it holds. The copy stays counted in the output budget
// until the stream has taken it.
void WebSocketUser::Flush() {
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

void WebSocketUser::StartClose() {
  if (closing_ || closed_) return;
  closing_ = true;
  ws_.async_close(closeCode_, [self = self()](const error_code&) { self->CloseNow(); });
}

void WebSocketUser::CloseNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  // The message being written stays until its handler has run; the rest goes.
  LeaveServer();
}

void WebSocketUser::CloseHard() {
  if (closed_) return;
  error_code ignored;
  beast::get_lowest_layer(ws_).set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

}  // namespace koru
