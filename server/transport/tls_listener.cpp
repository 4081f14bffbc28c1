#include "tls_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include "chat_door.h"
#include "console_output.h"
#include "transport.h"

namespace koru {
namespace {

std::string Reason(const error_code& error) {
  std::string text = error.message();
  if (error.category() == asio::error::get_ssl_category()) {
    // OpenSSL's words for its own errors; a system error keeps its message.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    if (reason) text = reason;
  }
  return text;
}

}  // namespace

TlsListener::TlsListener(TServer& chat)
    : chat_(chat), context_(ssl::context::tls_server), listening_(chat.io()) {}

TlsListener::~TlsListener() {
  Stop();
}

std::string TlsListener::LoadCredentials(const std::string& certificate, const std::string& key) {
  if (certificate.empty() || key.empty())
    return "[TLS] Certificate and Key must name a certificate and a key file";
  // TLS 1.2 and 1.3 only; no compression, no renegotiation by the client.
  context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(context_.native_handle(), SSL_OP_NO_RENEGOTIATION);
  error_code error;
  context_.use_certificate_chain_file(certificate, error);
  if (error) return "the certificate file " + certificate + " can't be used: " + Reason(error);
  context_.use_private_key_file(key, ssl::context::pem, error);
  if (error) return "the key file " + key + " can't be used: " + Reason(error);
  if (SSL_CTX_check_private_key(context_.native_handle()) != 1)
    return "the key file " + key + " does not belong to the certificate in " + certificate;
  return {};
}

error_code TlsListener::Listen(uint16_t port, const std::string& bindTo) { return listening_.Listen(port, bindTo); }

void TlsListener::Start() {
  listening_.Start([this](asio::ip::tcp::socket socket, uint32_t peer) {
    std::make_shared<TlsUser>(chat_, context_, std::move(socket), peer, NewConnectionSerial())->Start();
  });
}

void TlsListener::Stop() { listening_.Stop(); }

bool StartTlsListener(TServer& chat, const std::string& dataFolder, std::unique_ptr<TlsListener>& listener) {
  const Settings& config = chat.state().Config;
  const int port = config.TlsPort & 0xFFFF;
  if (port == 0) return true;
  const auto inFolder = [&](const std::string& name) {
    return name.empty() || name.front() == '/' ? name : dataFolder + name;
  };
  listener = std::make_unique<TlsListener>(chat);
  const std::string problem =
      listener->LoadCredentials(inFolder(config.TlsCertificate), inFolder(config.TlsKey));
  if (!problem.empty()) {
    PrintLine("FATAL ERROR: The TLS listener could not be started: " + problem + ".");
    return false;
  }
  if (const auto error = listener->Listen(static_cast<uint16_t>(port), config.TlsBindTo)) {
    PrintLine("FATAL ERROR: The TLS listener could not be started (Errorcode: " +
              std::to_string(error.value()) + ").");
    return false;
  }
  listener->Start();
  PrintLine("TLS chat at " + (config.TlsBindTo == "*" ? std::string("0.0.0.0") : config.TlsBindTo) + ":" +
            std::to_string(port));
  return true;
}

}  // namespace koru
