// The TLS listener: the chat protocol inside TLS 1.2 or 1.3 on a port of its
// own ([TLS] in the configuration), on the same event loop as the plain port,
// with the same admission, bounds and pacing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "asio_loop.h"
#include "listening_socket.h"
#include "tls_session.h"

namespace koru {

class TServer;

class TlsListener {
 public:
  // Chat connections join the chat listener's budgets and set of sessions.
  explicit TlsListener(TServer& chat);
  ~TlsListener();

  // Loads the certificate chain and its key; empty when they are usable,
  // otherwise the file and the problem in words.
  std::string LoadCredentials(const std::string& certificate, const std::string& key);
  error_code Listen(uint16_t port, const std::string& bindTo);
  void Start();
  // Closes the listening socket; the open connections are the chat listener's.
  void Stop();
  uint16_t Port() const { return listening_.LocalEndpoint().port(); }

 private:
  TServer& chat_;
  ssl::context context_;
  ListeningSocket listening_;
};

// Starts the TLS listener when [TLS] Port is above 0 and prints its address;
// nothing when it is off. Relative file names are found in the data folder.
// Prints the fatal line and returns false when the setting can't be used.
bool StartTlsListener(TServer& chat, const std::string& dataFolder, std::unique_ptr<TlsListener>& listener);

}  // namespace koru
