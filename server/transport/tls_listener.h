// The TLS listener: the chat protocol inside TLS 1.2 or 1.3 on a port of its
// own ([TLS] in the configuration), on the same event loop as the plain port,
// with the same admission, bounds and pacing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "asio_loop.h"
#include "certificate_store.h"
#include "listening_socket.h"
#include "settings.h"
#include "tls_session.h"

namespace koru {

class SessionHub;

class TlsListener {
 public:
  // Chat connections join the hub's budgets and set of sessions; each takes
  // the store's context of the moment.
  TlsListener(SessionHub& hub, const CertificateStore& certificates);
  ~TlsListener();

  error_code Bind(uint16_t port, const std::string& bindTo) { return listening_.Bind(port, bindTo); }
  error_code Open() { return listening_.Open(); }
  void Start();
  // Closes the listening socket; the open connections are the chat listener's.
  void Stop();
  uint16_t Port() const { return listening_.LocalEndpoint().port(); }
  asio::ip::tcp::endpoint LocalEndpoint() const { return listening_.LocalEndpoint(); }

 private:
  SessionHub& hub_;
  const CertificateStore& certificates_;
  ListeningSocket listening_;
};

// The certificate store when a listener needs one ([TLS] Port above 0, or a
// web listener with [Web] TLS=1), loaded from [TLS] Certificate and Key;
// relative file names are found in the data folder. Prints the fatal line and
// returns false when the files can't be used.
bool LoadCertificates(const Settings& config, bool webTls, const std::string& dataFolder,
                      std::unique_ptr<CertificateStore>& store);

// Makes and binds the TLS listener when [TLS] Port is above 0; nothing when it
// is off. Prints why and returns false when the port can't be bound.
bool BindTlsListener(SessionHub& hub, const CertificateStore* certificates, const std::string& iniPath,
                     std::unique_ptr<TlsListener>& listener);

// Opens the bound TLS listener and prints its address. Prints why and returns
// false when it can't listen.
bool OpenTlsListener(TlsListener& listener, const Settings& config, const std::string& iniPath);

}  // namespace koru
