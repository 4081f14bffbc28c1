// koruchat's TLS: OpenSSL through Asio's ssl stream, TLS 1.2 or newer. The
// server's certificate is checked against the system's trust store or a CA
// file of the user's, and against the host name: an IP address, or a DNS
// name that also goes to the server as the requested name (SNI). A refused
// certificate is named in words: expired, not for this host, not trusted.
// A reconnection to the same server resumes the last session it gave (from
// its ticket), without a new key exchange; the certificate it was checked
// with stays the one the session was made with.
#pragma once

#include <memory>
#include <string>

#include "server_link.h"

namespace koru::chat {

class TlsSetup {
 public:
  // verify false: the certificate is not checked at all (for tests).
  // caFile empty: the system's trust store. Null, with error set, when the
  // CA file can't be used.
  static std::unique_ptr<TlsSetup> Make(bool verify, const std::string& caFile, std::string& error);
  ~TlsSetup();
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  // A link over the connected socket fd (which it takes over) to host, the
  // name or address the user gave. Its handshake starts with the first call
  // of Handshake(), offering the session of the last link to the same host
  // and port when one was given. Links must end before the setup does.
  std::unique_ptr<ServerLink> Open(int fd, const std::string& host);

  struct State;  // what the links share: the TLS context and the loop

 private:
  explicit TlsSetup(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The first flight of a TLS client (a ClientHello), to send on a plain
// connection whose peer stays silent: a TLS server answers it with a TLS
// record, a web server with an HTTP error. Empty when OpenSSL can't make one.
std::string TlsClientHello(const std::string& host);

// The words for an OpenSSL certificate verification result (X509_V_ERR_...),
// about the certificate shown for host.
std::string CertificateProblem(long verifyResult, const std::string& host);

}  // namespace koru::chat
