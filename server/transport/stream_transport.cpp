/*
 * Maps the plain socket's and the TLS stream's results onto the transports' shared outcomes:
 * ReadOutcome for reads, ByteSink::Sent for writes, drains and goodbyes. The plain transport reads
 * with a non-blocking recv that is retried on EINTR, and it writes through an FdSink on its
 * descriptor. The TLS transport forwards each call to its TlsStream and translates the result. Its
 * Goodbye shuts down the sending side only once the close_notify has fully gone out.
 */
#include "stream_transport.h"

#include <sys/socket.h>

#include <cerrno>

#include "certificate_store.h"

namespace koru {

namespace {
// A WantWrite becomes Blocked, so the caller waits until the socket is writable; every other
// result that is not Done, WantRead included, counts as Failed.
ByteSink::Sent SentOf(TlsResult result) {
  switch (result) {
    case TlsResult::Done:
      return ByteSink::Sent::All;
    case TlsResult::WantWrite:
      return ByteSink::Sent::Blocked;
    default:
      return ByteSink::Sent::Failed;
  }
}
}  // namespace

ReadOutcome SocketTransport::Read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  ssize_t size_read;
  do {
    size_read = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
  } while (size_read < 0 && errno == EINTR);
  if (size_read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::WaitRead;
  // A zero-byte read is the peer's orderly close; any error other than EAGAIN is a broken stream,
  // and both are reported as Ended.
  if (size_read <= 0) return ReadOutcome::Ended;
  got = static_cast<std::size_t>(size_read);
  return ReadOutcome::Data;
}

ByteSink::Sent SocketTransport::Send(const iovec* parts, std::size_t count, std::size_t& taken) {
  return FdSink(socket_.native_handle()).Send(parts, count, taken);
}

ByteSink::Sent SocketTransport::Goodbye() {
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  return Sent::All;
}

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), tls_(context, socket_.native_handle()) {
  error_code ignored;
  socket_.non_blocking(true, ignored);  // OpenSSL's reads and writes must never wait
}

void TlsTransport::Take(Layer&& layer) {
  tls_ = std::move(layer.tls());
  socket_ = std::move(layer.socket());
}

ReadOutcome TlsTransport::Read(char* data, std::size_t size, std::size_t& got) {
  switch (tls_.Read(data, size, got)) {
    case TlsResult::Done:
      return ReadOutcome::Data;
    case TlsResult::WantRead:
      return ReadOutcome::WaitRead;
    case TlsResult::WantWrite:
      return ReadOutcome::WaitWrite;
    default:
      return ReadOutcome::Ended;
  }
}

ByteSink::Sent TlsTransport::Send(const iovec* parts, std::size_t count, std::size_t& taken) {
  return SentOf(tls_.Send(parts, count, taken));
}

ByteSink::Sent TlsTransport::Drain() {
  return SentOf(tls_.Drain());
}

ByteSink::Sent TlsTransport::Goodbye() {
  const Sent said = SentOf(tls_.Shutdown());
  // While the close_notify is still Blocked, the FIN is held back; the caller calls again once the
  // socket is writable.
  if (said != Sent::All) return said;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  return Sent::All;
}

std::string TlsTransport::ErrorText() const {
  return TlsErrorText(tls_.Error());
}

}  // namespace koru
