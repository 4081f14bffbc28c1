#include "tls_session.h"

#include "chunk_read.h"
#include "session_hub.h"

namespace koru {

namespace {
constexpr std::size_t kTlsReadChunk = kTlsRecordPayload;  // a whole record per read
}  // namespace

TlsSession::TlsSession(SessionHub& hub, std::shared_ptr<ssl::context> context, asio::ip::tcp::socket socket,
                       uint32_t peer, uint64_t serial)
    : TUser(hub, peer, serial, SessionLife::Handshaking),
      context_(std::move(context)),
      transport_(std::move(socket), context_->native_handle()) {}

void TlsSession::Start(HandshakeTicket handshake) {
  handshake_ = std::move(handshake);
  handshakeTimer_ = std::make_unique<asio::steady_timer>(hub_.io(), kTlsHandshakeDeadline);
  handshakeTimer_->async_wait([weak = weak_from_this()](const error_code& error) {
    const auto self = std::static_pointer_cast<TlsSession>(weak.lock());
    if (error || !self || self->Life() != SessionLife::Handshaking) return;
    self->HandshakeFailed("not finished within 10 seconds");
  });
  Shake();
}

// One step of the handshake: as far as the bytes at hand allow.
void TlsSession::Shake() {
  if (Life() != SessionLife::Handshaking) return;  // timed out, or the server is stopping
  const TlsResult result = transport_.Handshake();
  if (result == TlsResult::WantRead || result == TlsResult::WantWrite) {
    transport_.Socket().async_wait(
        result == TlsResult::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [self = self()](const error_code& error) {
          if (self->Life() != SessionLife::Handshaking) return;
          if (error) return self->HandshakeFailed(error.message());
          self->Shake();
        });
    return;
  }
  handshakeTimer_.reset();  // cancels the wait
  handshake_.Release();
  if (result != TlsResult::Done) return HandshakeFailed(transport_.ErrorText());
  Admit();
  // The handshake took the client's records one by one: what came after its
  // Finished is still in the socket, whose readiness was already told.
  if (!ReadingHeld()) OnReadable({});
}

void TlsSession::HandshakeFailed(const std::string& reason) {
  // The reason comes from OpenSSL or the system, never from the client's bytes.
  hub_.state().Log.WriteLog("TLS handshake with " + DottedAddress(PeerAddress()) + " failed: " + reason);
  CloseHard();
}

auto TlsSession::ReadyHandler() {
  return [self = self()](const error_code& error) {
    self->readWaiting_ = false;
    self->OnReadable(error);
  };
}

void TlsSession::ReadMore() {
  if (readWaiting_ || peerClosed_ || Life() == SessionLife::Handshaking) return;
  readWaiting_ = true;
  transport_.Socket().async_wait(asio::socket_base::wait_read, ReadyHandler());
}

// Reads one record's worth into a chunk all connections share: it is cut
// into messages before anything else runs, so an idle connection keeps no
// read buffer. Once ending, reading goes on only to drain what the client
// still sends, so that the close does not reset the connection under our
// last messages.
void TlsSession::OnReadable(const error_code& error) {
  if (ReadingHeld() || peerClosed_) return;
  static char chunk[kTlsReadChunk];
  // Never more than the input may hold: its capacity stays within the bound.
  const std::size_t want = InputRoom(sizeof chunk);
  if (want == 0) return Disconnect();  // the unfinished message fills the input
  std::size_t size = 0;
  const ReadOutcome read = ReadChunk(transport_, error, chunk, want, size, readWaiting_, ReadyHandler());
  if (read == ReadOutcome::WaitRead) return ReadMore();  // nothing after all
  if (read == ReadOutcome::WaitWrite) return;            // TLS answers something first
  if (read == ReadOutcome::Ended) {                      // close_notify, the FIN, or a broken stream
    peerClosed_ = true;
    Disconnect();
    if (Life() == SessionLife::Farewell) CloseGracefully();
    return;
  }
  if (!TakeInput(chunk, size)) Disconnect();
  if (ReadingHeld() || peerClosed_) return;
  // Drained: the next data wakes us (a wait finds what came meanwhile).
  if (size < want && !transport_.Buffered()) return ReadMore();
  // More is at hand: read on in a later turn, so that the others have theirs first.
  asio::post(hub_.io(), [self = self()] { self->OnReadable({}); });
}

// Hands the queue to OpenSSL with as few calls as it takes: up to 16 KiB of
// frames, laid end to end, make one record.
void TlsSession::Flush() {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  WriteStarted();
  if (WritesHeld() || writeBlocked_ || !Admitted()) return;
  ByteSink::Sent sent = transport_.Drain();
  iovec parts[kMaxGather];
  while (sent == ByteSink::Sent::All && !queue_.empty()) {
    std::size_t count = 0;
    queue_.Gather(parts, kMaxGather, count);
    std::size_t taken = 0;
    sent = transport_.Send(parts, count, taken);
    queue_.Consumed(taken);
  }
  if (sent == ByteSink::Sent::Failed) return CloseHard();
  if (sent == ByteSink::Sent::Blocked) return FlushWhenWritable(transport_.Socket(), writeBlocked_);
  CloseWhenFlushed();
}

void TlsSession::CloseWhenFlushed() {
  if (Life() != SessionLife::Draining || farewellSaid_ || !queue_.empty() || WriteScheduled()) return;
  const ByteSink::Sent said = transport_.Goodbye();
  if (said == ByteSink::Sent::Failed) return CloseHard();
  if (said == ByteSink::Sent::Blocked) return FlushWhenWritable(transport_.Socket(), writeBlocked_);
  farewellSaid_ = true;
  SaidFarewell();
  if (peerClosed_) CloseGracefully();
}

void TlsSession::CloseStream(bool reset) {
  handshakeTimer_.reset();
  handshake_.Release();
  error_code ignored;
  if (reset) transport_.Socket().set_option(asio::socket_base::linger(true, 0), ignored);
  transport_.Socket().close(ignored);
}

}  // namespace koru
