#include "tls_listener.h"

#include "chat_door.h"
#include "console_output.h"
#include "start_report.h"
#include "transport.h"

namespace koru {
TlsListener::TlsListener(TServer& chat, const CertificateStore& certificates)
    : chat_(chat), certificates_(certificates), listening_(chat.io()) {}

TlsListener::~TlsListener() {
  Stop();
}

error_code TlsListener::Listen(uint16_t port, const std::string& bindTo) {
  return listening_.Listen(port, bindTo);
}

void TlsListener::Start() {
  listening_.Start([this](asio::ip::tcp::socket socket, uint32_t peer) {
    auto user = std::make_shared<TlsUser>(chat_, certificates_.Current(), std::move(socket), peer,
                                          NewConnectionSerial());
    user->SetEntryDoor(Door::Tls);
    user->Start();
  });
}

void TlsListener::Stop() {
  listening_.Stop();
}

bool LoadCertificates(const Settings& config, bool webTls, const std::string& dataFolder,
                      std::unique_ptr<CertificateStore>& store) {
  const bool tlsPort = (config.TlsPort & 0xFFFF) != 0;
  if (!tlsPort && !webTls) return true;
  const auto inFolder = [&](const std::string& name) {
    return name.empty() || name.front() == '/' ? name : dataFolder + name;
  };
  store = std::make_unique<CertificateStore>(inFolder(config.TlsCertificate), inFolder(config.TlsKey));
  const std::string problem = store->Load();
  if (problem.empty()) return true;
  PrintLine(std::string("FATAL ERROR: The ") + (tlsPort ? "TLS" : "web") +
            " listener could not be started: " + problem + ".");
  return false;
}

bool StartTlsListener(TServer& chat, const CertificateStore* certificates,
                      std::unique_ptr<TlsListener>& listener) {
  const Settings& config = chat.state().Config;
  const int port = config.TlsPort & 0xFFFF;
  if (port == 0 || !certificates) return true;
  listener = std::make_unique<TlsListener>(chat, *certificates);
  if (const auto error = listener->Listen(static_cast<uint16_t>(port), config.TlsBindTo)) {
    PrintLine("FATAL ERROR: The TLS listener could not be started (Errorcode: " +
              std::to_string(error.value()) + ").");
    PrintLine("Reason: " + StartFailureReason(error, static_cast<uint16_t>(port), config.TlsBindTo, "TLS"));
    return false;
  }
  listener->Start();
  PrintLine(ListeningLine(listener->LocalEndpoint(), DoorKind::ChatTls));
  return true;
}

}  // namespace koru
