// The client's side of the chat inside TLS, for tests: a blocking connection
// to a loopback port that checks the server's certificate against the test
// CA, and tells which certificate the server showed.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asio_loop.h"
#include "engine_harness.h"

namespace koru::test {

class TlsClient {
 public:
  // Connects and shakes hands, checking the chain against caFile and, when
  // host is not empty, the name. Reads give up after five seconds.
  TlsClient(uint16_t port, const std::string& caFile, const std::string& host = "127.0.0.1");
  const error_code& error() const { return error_; }

  void Send(uint8_t code, uint8_t sub, std::string_view text = "");
  std::optional<Message> Receive();
  std::optional<Message> WaitFor(uint8_t code, std::optional<uint8_t> sub = std::nullopt);
  // Receives the greeting and logs in as a guest; true when accepted.
  bool Login(std::string_view nickname);

  // The common name and serial number of the certificate the server showed.
  std::string PeerName();
  long PeerSerial();

 private:
  std::unique_ptr<X509, void (*)(X509*)> PeerCertificate();

  asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<asio::ip::tcp::socket> stream_;
  error_code error_;
  std::string pending_;
};

}  // namespace koru::test
