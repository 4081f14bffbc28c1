// The load generator's TLS: OpenSSL on each client socket, driven by the
// engine's own epoll loop as its plain connections are (TLS 1.2 or newer).
// Without resumption every connection makes a full handshake, as a crowd of
// new clients would; with it, the first full handshake's session ticket is
// presented by every later connection, as a client that comes back does.
// With a CA file the server's certificate is checked, also for the server's
// address; without one it is not (a benchmark's throwaway certificate).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace korubench {

class TlsClient {
 public:
  // Throws std::runtime_error when the CA file can't be used.
  TlsClient(const std::string& caFile, const std::string& serverAddress, bool resume);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // A new connection's TLS on fd; nullptr when OpenSSL can't make one.
  SSL* Start(int fd);
  // The handshake finished: counted, resumed or not.
  void Finished(SSL* ssl);
  // Resuming, and no session to present yet: the connection waits for the
  // server's ticket before it is used.
  bool AwaitsTicket() const { return resume_ && !saved_; }

  uint64_t Handshakes() const { return handshakes_; }
  uint64_t Resumed() const { return resumed_; }

  // The errno-like code of a failed call: 0 for an end by the server.
  static int FailureCode(SSL* ssl, int result);

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  SSL_CTX* context_;
  std::string serverAddress_;
  bool verify_;
  bool resume_;
  SSL_SESSION* saved_ = nullptr;
  uint64_t handshakes_ = 0;
  uint64_t resumed_ = 0;
};

}  // namespace korubench
