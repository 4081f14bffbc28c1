#include "tls_session.h"

#include "certificate_store.h"

namespace koru {

TlsSession::TlsSession(SessionHub& hub, std::shared_ptr<ssl::context> context, asio::ip::tcp::socket socket,
                       uint32_t peer, uint64_t serial)
    : StreamSession(hub, peer, serial),
      context_(std::move(context)),
      stream_(std::move(socket), *context_),
      handshakeTimer_(hub.io()) {}

void TlsSession::Start(HandshakeTicket handshake) {
  handshake_ = std::move(handshake);
  auto self = std::static_pointer_cast<TlsSession>(shared_from_this());
  handshakeTimer_.expires_after(kTlsHandshakeDeadline);
  handshakeTimer_.async_wait([self](const error_code& error) {
    if (error || self->Life() != SessionLife::Handshaking) return;
    self->HandshakeFailed("not finished within 10 seconds");
  });
  stream_.async_handshake(ssl::stream_base::server, [self](const error_code& error) {
    if (self->Life() != SessionLife::Handshaking) return;  // timed out, or the server is stopping
    self->handshakeTimer_.cancel();
    self->handshake_.Release();
    if (error) return self->HandshakeFailed(TlsErrorText(error));
    self->Opened();
  });
}

void TlsSession::HandshakeFailed(const std::string& reason) {
  // The reason comes from OpenSSL or the system, never from the client's bytes.
  hub_.state().Log.WriteLog("TLS handshake with " + DottedAddress(PeerAddress()) + " failed: " + reason);
  CloseHard();
}

void TlsSession::CloseStream(bool reset) {
  handshakeTimer_.cancel();
  handshake_.Release();
  StreamSession::CloseStream(reset);
}

}  // namespace koru
