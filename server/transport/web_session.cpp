#include "web_session.h"

#include "chat_door.h"
#include "transport.h"

namespace koru {
namespace {
constexpr std::size_t kMaxOutputHeld = 16 << 20;  // all bytes held for one browser
}  // namespace

WebSocketUser::WebSocketUser(asio::io_context& io, ServerState& state, std::shared_ptr<WebSessions> sessions,
                             asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : io_(io),
      state_(state),
      sessions_(std::move(sessions)),
      ws_(std::move(socket)),
      peer_(peer),
      serial_(serial),
      controlWindowStart_(std::chrono::steady_clock::now()) {
  sessions_->Chat.insert(this);
}

WebSocketUser::~WebSocketUser() { sessions_->Chat.erase(this); }

void WebSocketUser::Accept(const http::request<http::empty_body>& request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();  // the chat's own idle rule applies
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxWebSocketMessage);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { OnControlFrame(kind); });
  ws_.async_accept(request, [self = shared_from_this()](const error_code& error) {
    if (self->closed_) return;
    if (error) return self->CloseHard();
    self->open_ = true;
    self->user_ = AdmitChatConnection(self->state_, *self);
    self->ReadLoop();
  });
}

void WebSocketUser::ReadLoop() {
  ws_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const error_code& error, std::size_t size) {
    self->OnRead(error, size);
  });
}

void WebSocketUser::OnRead(const error_code& error, std::size_t size) {
  if (closed_) return;
  if (error) {
    // The client closed, or broke the protocol (an unmasked frame, a frame
    // over the bound): the stream has sent the fitting close frame already.
    Disconnect();
    if (readEnded_) CloseNow();
    else asio::post(io_, [self = shared_from_this()] { self->CloseNow(); });
    return;
  }
  if (!terminated_) {
    if (ws_.got_text()) return CloseFor(websocket::close_code::unknown_data);  // the chat speaks bytes
    if (!TakeReceivedBytes(InBuffer, *user_, chunk_.data(), size)) return CloseFor(websocket::close_code::too_big);
  }
  // Once terminated, reading goes on so that the client's close frame is seen.
  if (!closed_) ReadLoop();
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

void WebSocketUser::Disconnect() {
  if (terminated_) return;
  terminated_ = true;
  InBuffer.Clear();
  closeTimer_ = std::make_unique<asio::steady_timer>(io_, kCloseDeadline);
  closeTimer_->async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->CloseHard();
  });
  asio::post(io_, [self = shared_from_this()] { self->EndReading(); });
}

void WebSocketUser::EndReading() {
  if (readEnded_) return;
  readEnded_ = true;
  if (user_) user_->Cleanup();
  Flush();
}

void WebSocketUser::Send(const Frame& frame) {
  if (terminated_) return;
  queue_.push_back(frame);
  queuedBytes_ += frame->size();
  // The same bounds as on the TCP port: what waits behind a write the client
  // does not take, and all that is held for it.
  if ((writing_ && queuedBytes_ > kMaxOutputQueue) || queuedBytes_ + outgoing_.size() > kMaxOutputHeld) {
    WriteFailed();
    return;
  }
  ScheduleWrite();
}

void WebSocketUser::ScheduleWrite() {
  if (writing_ || writeScheduled_) return;
  writeScheduled_ = true;
  // At the end of the turn, so that all one turn queues goes out as one message.
  asio::post(io_, [self = shared_from_this()] {
    self->writeScheduled_ = false;
    self->Flush();
  });
}

void WebSocketUser::Flush() {
  if (closed_ || writing_ || writeScheduled_ || !open_) return;
  if (queue_.empty()) {
    if (readEnded_) StartClose();
    return;
  }
  // The frames are built once per event and shared by every receiver; here
  // they are laid end to end for this one connection, so that the message
  // goes out in one system call however many frames it holds.
  outgoing_.clear();
  outgoing_.reserve(queuedBytes_);
  for (const Frame& frame : queue_) outgoing_.append(*frame);
  queue_.clear();
  if (queue_.capacity() > 8) std::vector<Frame>().swap(queue_);  // an idle connection holds no queue
  queuedBytes_ = 0;
  writing_ = true;
  ws_.async_write(asio::buffer(outgoing_), [self = shared_from_this()](const error_code& error, std::size_t) {
    self->writing_ = false;
    std::string().swap(self->outgoing_);  // nor a send buffer
    if (self->closed_) return;
    if (error) return self->WriteFailed();
    self->Flush();
  });
}

void WebSocketUser::StartClose() {
  if (closing_ || closed_) return;
  closing_ = true;
  ws_.async_close(closeCode_, [self = shared_from_this()](const error_code&) { self->CloseNow(); });
}

void WebSocketUser::WriteFailed() {
  queue_.clear();
  queuedBytes_ = 0;
  Disconnect();
  CloseHard();
}

void WebSocketUser::CloseNow() {
  if (closed_) return;
  closed_ = true;
  if (closeTimer_) closeTimer_->cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

void WebSocketUser::CloseHard() {
  if (closed_) return;
  error_code ignored;
  beast::get_lowest_layer(ws_).set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

}  // namespace koru
