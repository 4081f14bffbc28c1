// One TLS connection on a non-blocking socket: OpenSSL reads and writes the
// socket itself, and the caller waits for readiness on the event loop when a
// call says it must. Nothing is held while the connection is idle: OpenSSL
// gives its record buffers back whenever they are empty, and what is read is
// handed out into the caller's buffer. A record that the kernel took only in
// part is the one thing kept: its plain text is copied aside, because OpenSSL
// must be offered the same bytes again until it is out.
#pragma once

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "asio_loop.h"

namespace koru {

// The largest plain text one record carries.
inline constexpr std::size_t kTlsRecordPayload = 16 * 1024;

enum class TlsResult : uint8_t {
  Done,       // the call did what it was asked (or some of it: see the call)
  WantRead,   // nothing more until the socket is readable
  WantWrite,  // nothing more until the socket is writable
  Closed,     // the peer said close_notify
  Failed,     // the stream is broken: Error() says why
};

class TlsStream {
 public:
  TlsStream() = default;
  // A server's side of the connection on fd, which stays the caller's to close.
  TlsStream(SSL_CTX* context, int fd);
  ~TlsStream();
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool Valid() const { return ssl_ != nullptr; }

  TlsResult Handshake();
  // Done: got bytes of plain text (at least one) in data.
  TlsResult Read(char* data, std::size_t size, std::size_t& got);
  // Plain text that came with the last read and has not been handed out yet:
  // no readiness of the socket will announce it.
  bool Buffered() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

  // Encrypts the parts in order, one record per up to 16 KiB, and writes the
  // records; taken: the bytes the stream has from now on (written, or owed in
  // a record the kernel took in part). Done when everything is out; WantWrite
  // when the socket is full (taken may still be all of it).
  TlsResult Send(const iovec* parts, std::size_t count, std::size_t& taken);
  // Writes what is owed of a record the kernel took in part.
  TlsResult Drain();
  bool Owes() const { return !owed_.empty(); }
  // Our close_notify, after what is owed.
  TlsResult Shutdown();

  // Why the stream failed (a TLS error, a system error, or the end of the stream).
  const error_code& Error() const { return error_; }
  SSL* Native() { return ssl_; }

 private:
  TlsResult Outcome(int result);
  TlsResult WriteRecord(const char* data, std::size_t size);
  void Owe(const char* data, std::size_t size);
  void Forgive();

  SSL* ssl_ = nullptr;
  std::string owed_;  // plain text of the record the kernel took in part
  error_code error_;
};

// Makes a server context fit for TlsStream: the record buffers given back
// when empty, reads ahead of the record, and no session cache on the server
// (a resumed session comes back in its ticket).
void PrepareServerContext(SSL_CTX* context);

}  // namespace koru
