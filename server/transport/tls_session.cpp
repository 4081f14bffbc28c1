#include "tls_session.h"

#include "certificate_store.h"
#include "transport.h"

namespace koru {

TlsUser::TlsUser(TServer& server, std::shared_ptr<ssl::context> context, asio::ip::tcp::socket socket,
                 uint32_t peer, uint64_t serial)
    : ChatSession(server, peer, serial),
      context_(std::move(context)),
      stream_(std::move(socket), *context_),
      handshakeTimer_(server.io()) {}

void TlsUser::Start() {
  handshakeTimer_.expires_after(kTlsHandshakeDeadline);
  handshakeTimer_.async_wait([self = self()](const error_code& error) {
    if (error || self->open_ || self->closed_) return;
    self->HandshakeFailed("not finished within 10 seconds");
  });
  stream_.async_handshake(ssl::stream_base::server, [self = self()](const error_code& error) {
    if (self->closed_) return;
    self->handshakeTimer_.cancel();
    if (error) return self->HandshakeFailed(TlsErrorText(error));
    self->open_ = true;
    self->Admit();
    if (!self->ReadingHeld()) self->ReadMore();
  });
}

void TlsUser::HandshakeFailed(const std::string& reason) {
  // The reason comes from OpenSSL or the system, never from the client's bytes.
  server_.state().Log.WriteLog("TLS handshake with " + DottedAddress(PeerAddress()) + " failed: " + reason);
  CloseHard();
}

void TlsUser::ReadMore() {
  if (reading_ || closed_ || closing_) return;
  const std::size_t want = InputRoom(chunk_.size());
  if (want == 0) return Disconnect();  // the unfinished message fills the input
  reading_ = true;
  stream_.async_read_some(
      asio::buffer(chunk_.data(), want),
      [self = self()](const error_code& error, std::size_t size) { self->OnRead(error, size); });
}

void TlsUser::OnRead(const error_code& error, std::size_t size) {
  reading_ = false;
  if (closed_) return;
  if (error) {  // the client closed (with or without close_notify), or the stream broke
    Disconnect();
    if (readEnded_)
      CloseNow();
    else
      asio::post(server_.io(), [self = self()] { self->CloseNow(); });
    return;
  }
  if (!TakeInput(chunk_.data(), size)) return Disconnect();
  // Once terminated, reading stops: the close is ours to make.
  if (!terminated_ && !ReadingHeld()) ReadMore();
}

// What one turn queued goes to the stream in one write, as one TLS record
// (or a few) rather than one per message.
void TlsUser::Flush() {
  WriteStarted();
  if (WritesHeld() || writing_ || !open_) return;
  if (queue_.empty()) {
    if (readEnded_) StartClose();
    return;
  }
  MoveQueueInto(outgoing_);
  writing_ = true;
  asio::async_write(stream_, asio::buffer(outgoing_), [self = self()](const error_code& error, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;  // the buffer stays until the session goes
    self->WrittenOut(self->outgoing_);
    if (error) return self->WriteFailed();
    self->Flush();
  });
}

// The close_notify goes out behind the last messages; the close timer of
// Disconnect ends a peer that never answers it.
void TlsUser::StartClose() {
  if (closing_ || closed_) return;
  closing_ = true;
  stream_.async_shutdown([self = self()](const error_code&) { self->CloseNow(); });
}

void TlsUser::CloseNow() {
  if (closed_) return;
  closed_ = true;
  handshakeTimer_.cancel();
  error_code ignored;
  stream_.lowest_layer().close(ignored);
  LeaveServer();
}

void TlsUser::CloseHard() {
  if (closed_) return;
  error_code ignored;
  stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

}  // namespace koru
