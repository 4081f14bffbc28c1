// The server's certificate and key as the TLS context every new connection
// takes, for the TLS listener and the web listener alike. The files are read
// again when asked (the minute's housekeeping, SIGUSR1): a changed pair that
// is usable becomes the context of the connections that come next, while the
// connections already open keep the context they started with until they end.
#pragma once

#include <boost/asio/ssl.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "asio_loop.h"

namespace koru {

namespace ssl = boost::asio::ssl;

// Certificate chains and keys are small; a larger file is a wrong setting.
inline constexpr std::size_t kMaxCredentialFile = 1 << 20;

// OpenSSL's words for its own errors; a system error keeps its message.
std::string TlsErrorText(const error_code& error);

class CertificateStore {
 public:
  // The paths as they are opened (relative ones already resolved).
  CertificateStore(std::string certificate, std::string key);

  // Loads the pair at start; empty when it is usable, otherwise the file and
  // the problem in words.
  std::string Load();

  // The context for a new connection; a connection holds it until it ends.
  std::shared_ptr<ssl::context> Current() const { return current_; }
  // The certificate in use and its expiry, for the log's start line:
  // "/path/cert.pem, valid until Mar  1 12:00:00 2027 GMT".
  std::string Describe() const;

  enum class Trigger { Housekeeping, Signal };
  // Reads the files again and takes a changed, usable pair. The answer is the
  // line to report, or empty when there is nothing to say: an unchanged pair
  // is said only when a signal asked, and a broken pair is said once until
  // the files change again (or a signal asks).
  std::string Check(Trigger trigger);

 private:
  // Reads both files and builds a context; on failure the problem in words.
  struct Attempt {
    std::shared_ptr<ssl::context> context;
    std::string fingerprint;  // of both files' bytes, or of the problem
    std::string problem;
  };
  Attempt Build() const;

  std::string certificate_;
  std::string key_;
  std::shared_ptr<ssl::context> current_;
  std::string loadedFingerprint_;
  std::string failedFingerprint_;  // the last pair that could not be used; empty: none
};

}  // namespace koru
