/*
 * Accepts chat connections for TLS and builds a session per socket. Admission at the hub runs
 * before any cryptography, then the session gets the store's current context and starts its
 * handshake. The free functions run in order at startup: load the certificates, bind the port,
 * then open and start it. Each prints its own failure and returns false.
 */
#include "tls_listener.h"

#include "chat_door.h"
#include "console_output.h"
#include "session_hub.h"
#include "start_report.h"
#include "tls_session.h"

namespace koru {
TlsListener::TlsListener(SessionHub& hub, const CertificateStore& certificates)
    : hub_(hub), certificates_(certificates), listening_(hub.io()) {}

TlsListener::~TlsListener() {
  Stop();
}

void TlsListener::Start() {
  listening_.Start([this](asio::ip::tcp::socket socket, uint32_t peer) {
    // Refused before the handshake: a refusal costs no cryptography.
    HandshakeTicket handshake;
    // A null ticket means the hub refused the peer, and the socket is dropped without a handshake.
    auto ticket = hub_.AdmitAtDoor(peer, true, &handshake);
    if (!ticket) return;
    // Current() is read per connection, so a renewed certificate reaches only later connections.
    auto session = std::make_shared<TlsSession>(hub_, certificates_.Current(), std::move(socket), peer,
                                                NewConnectionSerial());
    session->SetEntryDoor(Door::Tls);
    session->HoldTicket(std::move(*ticket));
    session->Start(std::move(handshake));
  });
}

void TlsListener::Stop() {
  listening_.Stop();
}

bool LoadCertificates(const Settings& config, bool webTls, const std::string& dataFolder,
                      std::unique_ptr<CertificateStore>& store) {
  // Only the low 16 bits count: a TlsPort of 65536 masks to 0, which means off.
  const bool tlsPort = (config.TlsPort & 0xFFFF) != 0;
  if (!tlsPort && !webTls) return true;
  const auto inFolder = [&](const std::string& name) {
    // dataFolder is prefixed as is, so "cert.pem" with "/srv/" gives "/srv/cert.pem".
    return name.empty() || name.front() == '/' ? name : dataFolder + name;
  };
  store = std::make_unique<CertificateStore>(inFolder(config.TlsCertificate), inFolder(config.TlsKey));
  const std::string problem = store->Load();
  if (problem.empty()) return true;
  PrintLine(std::string("FATAL ERROR: The ") + (tlsPort ? "TLS" : "web") +
            " listener could not be started: " + problem + ".");
  return false;
}

namespace {
constexpr std::string_view kTlsDoor = "TLS listener";
}

bool BindTlsListener(SessionHub& hub, const CertificateStore* certificates, const std::string& iniPath,
                     std::unique_ptr<TlsListener>& listener) {
  const Settings& config = hub.state().Config;
  const auto port = static_cast<uint16_t>(config.TlsPort & 0xFFFF);
  // Without a store, this still returns true and leaves listener unset.
  if (port == 0 || !certificates) return true;
  listener = std::make_unique<TlsListener>(hub, *certificates);
  if (const auto error = listener->Bind(port, config.TlsBindTo)) {
    PrintLine(DoorFailureText(kTlsDoor, error, port, config.TlsBindTo, "TLS", iniPath));
    return false;
  }
  return true;
}

bool OpenTlsListener(TlsListener& listener, const Settings& config, const std::string& iniPath) {
  const auto port = static_cast<uint16_t>(config.TlsPort & 0xFFFF);
  if (const auto error = listener.Open()) {
    PrintLine(DoorFailureText(kTlsDoor, error, port, config.TlsBindTo, "TLS", iniPath));
    return false;
  }
  // Accepting begins only once Open has succeeded.
  listener.Start();
  PrintLine(ListeningLine(listener.LocalEndpoint(), DoorKind::ChatTls));
  return true;
}

}  // namespace koru
