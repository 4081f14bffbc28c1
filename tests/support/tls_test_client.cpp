#include "tls_test_client.h"

#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "wire.h"

namespace koru::test {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

TlsClient::TlsClient(uint16_t port, const std::string& caFile, const std::string& host)
    : context_(ssl::context::tls_client), stream_(io_, context_) {
  context_.load_verify_file(caFile);
  stream_.set_verify_mode(ssl::verify_peer);
  // With an empty host no name check is set, so only the chain is verified.
  if (!host.empty()) stream_.set_verify_callback(ssl::host_name_verification(host));
  stream_.lowest_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error_);
  if (error_) return;
  // SO_RCVTIMEO on the raw socket makes a blocking read_some fail after five seconds instead of
  // hanging the test.
  timeval tv{5, 0};
  ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  stream_.handshake(ssl::stream_base::client, error_);
}

void TlsClient::Send(uint8_t code, uint8_t sub, std::string_view text) {
  std::string bytes{static_cast<char>(code), static_cast<char>(sub)};
  bytes.append(text);
  bytes.push_back(kMessageEnd);
  asio::write(stream_, asio::buffer(bytes), error_);
}

std::optional<Message> TlsClient::Receive() {
  while (pending_.find(kMessageEnd) == std::string::npos) {
    char chunk[4096];
    const std::size_t size = stream_.read_some(asio::buffer(chunk), error_);
    if (error_) return std::nullopt;
    pending_.append(chunk, size);
  }
  const auto end = pending_.find(kMessageEnd);
  Message m{static_cast<uint8_t>(pending_[0]), static_cast<uint8_t>(pending_[1]),
            static_cast<uint8_t>(pending_[2]), pending_.substr(3, end - 3)};
  pending_.erase(0, end + 1);
  return m;
}

std::optional<Message> TlsClient::WaitFor(uint8_t code, std::optional<uint8_t> sub) {
  // At most 100 messages are read, and a failed read returns the empty optional at once.
  for (int i = 0; i < 100; ++i) {
    auto m = Receive();
    if (!m || (m->code == code && (!sub || m->sub == *sub))) return m;
  }
  return std::nullopt;
}

bool TlsClient::Login(std::string_view nickname) {
  const auto hello = Receive();
  if (!hello || hello->code != MsgHello) return false;
  Send(MsgLogin, 0, std::string(nickname) + '\x01');
  const auto reply = WaitFor(MsgLogin);
  return reply && reply->result == ResOk;
}

std::unique_ptr<X509, void (*)(X509*)> TlsClient::PeerCertificate() {
  // SSL_get1_peer_certificate returns its own reference, which X509_free releases when the pointer
  // goes.
  return {SSL_get1_peer_certificate(stream_.native_handle()), X509_free};
}

std::string TlsClient::PeerName() {
  const auto certificate = PeerCertificate();
  if (!certificate) return {};
  char name[256] = {};
  // The zeroed buffer stays empty when there is no common name, and a longer name is cut to fit
  // 256 bytes.
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name);
  return name;
}

long TlsClient::PeerSerial() {
  const auto certificate = PeerCertificate();
  return certificate ? ASN1_INTEGER_get(X509_get0_serialNumber(certificate.get())) : -1;
}

}  // namespace koru::test
