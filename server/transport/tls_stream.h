// One TLS connection on a non-blocking socket: OpenSSL does the handshake on
// the socket itself, and the caller waits for readiness on the event loop when
// a call says it must. A TLS 1.3 connection is then handed over to our own
// record layer and OpenSSL's objects are freed: an idle connection keeps its
// keys and nothing else. Any other (TLS 1.2) stays with OpenSSL, which gives
// its record buffers back whenever they are empty; there a record that the
// kernel took only in part is the one thing kept: its plain text is copied
// aside, because OpenSSL must be offered the same bytes again until it is out.
#pragma once

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "asio_loop.h"

namespace koru {

class Tls13RecordLayer;
struct HandshakeTrace;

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
  TlsStream();
  // A server's side of the connection on fd, which stays the caller's to close.
  TlsStream(SSL_CTX* context, int fd);
  ~TlsStream();
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool Valid() const { return ssl_ != nullptr || records_ != nullptr; }

  TlsResult Handshake();
  // Done: got bytes of plain text (at least one) in data.
  TlsResult Read(char* data, std::size_t size, std::size_t& got);
  // Plain text that came with the last read and has not been handed out yet:
  // no readiness of the socket will announce it.
  bool Buffered() const;

  // Encrypts the parts in order, one record per up to 16 KiB, and writes the
  // records; taken: the bytes the stream has from now on (written, or owed in
  // a record the kernel took in part). Done when everything is out; WantWrite
  // when the socket is full (taken may still be all of it).
  TlsResult Send(const iovec* parts, std::size_t count, std::size_t& taken);
  // Writes what is owed of a record the kernel took in part.
  TlsResult Drain();
  bool Owes() const;
  // Our close_notify, after what is owed.
  TlsResult Shutdown();

  // Why the stream failed (a TLS error, a system error, or the end of the stream).
  const error_code& Error() const;
  // Whether the handshake resumed a session from its ticket.
  bool Resumed() const { return resumed_; }
  // Whether our record layer carries the records now.
  bool OwnRecords() const { return records_ != nullptr; }

 private:
  TlsResult Outcome(int result);
  TlsResult WriteRecord(const char* data, std::size_t size);
  void Owe(const char* data, std::size_t size);
  void Forgive();

  void HandOver();

  SSL* ssl_ = nullptr;
  std::unique_ptr<HandshakeTrace> trace_;      // while the handshake lasts
  std::unique_ptr<Tls13RecordLayer> records_;  // once it is done, for TLS 1.3
  std::string owed_;                           // plain text of the record the kernel took in part
  error_code error_;
  bool resumed_ = false;
};

// Makes a server context fit for TlsStream: the record buffers given back
// when empty, reads ahead of the record once the handshake is done, the
// traffic secrets told to the stream for the hand-over, and no session cache
// on the server (a resumed session comes back in its ticket).
void PrepareServerContext(SSL_CTX* context);

}  // namespace koru
