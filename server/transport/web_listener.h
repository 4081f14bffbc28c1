// The web listener: HTTP/1.1 on a port of its own, serving the web client's
// files and upgrading /chat to a WebSocket chat connection; with [Web] TLS=1
// the same inside TLS (HTTPS and WSS). It runs on the same event loop as the
// TCP listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "address_admission.h"
#include "asio_loop.h"
#include "certificate_store.h"
#include "handshake_gate.h"
#include "listening_socket.h"
#include "server_state.h"
#include "web_session.h"

namespace koru {

inline constexpr auto kWebHandshakeDeadline =
    std::chrono::seconds(10);  // from accept to an open WebSocket, the TLS handshake included
inline constexpr auto kHttpIdle =
    std::chrono::seconds(10);  // for each further request on a kept-alive connection
// A kept-alive connection serves this many requests, or for this long, then
// its last response says "Connection: close": nobody holds a descriptor for
// ever by asking for pages.
inline constexpr int kMaxHttpRequests = 100;
inline constexpr auto kHttpLifetime = std::chrono::minutes(5);
inline constexpr std::size_t kMaxRequestHeader = 8 * 1024;
inline constexpr std::string_view kChatPath = "/chat";

// The address the chat sees for a web client: its own, or the last hop of
// X-Forwarded-For when it came through the trusted proxy.
uint32_t WebClientAddress(uint32_t peer, const std::string& trustedProxy,
                          const http::request<http::empty_body>& request);

// Which pages may open a chat WebSocket. A browser names the page's origin;
// it is compared with the names the server is reached under and the scheme
// the listener serves, never with the Host header (a page of another name
// that resolves to this server, DNS rebinding, sends its own Host).
class OriginPolicy {
 public:
  // configured: [Web] Origins, entries "scheme://name[:port]" or "name[:port]"
  // (the listener's scheme; without a port the listener's and the scheme's
  // usual one). Empty: the addresses the listener is bound to (each address
  // of the machine for "*"), "localhost" when it listens on loopback, and
  // the machine's host name, at the listener's scheme and port; a request
  // from the trusted proxy also admits the origin of its X-Forwarded-Host
  // and X-Forwarded-Proto.
  OriginPolicy(bool tls, uint16_t port, const std::vector<std::string>& configured,
               const std::string& bindTo);

  // origin: the header's value; forwarded: "proto://host" the trusted proxy
  // passed on, or empty.
  bool Allows(std::string_view origin, std::string_view forwarded = {}) const;
  // The admitted origins, "scheme://name:port", lower case, for the log.
  const std::vector<std::string>& Allowed() const { return allowed_; }
  bool Configured() const { return configured_; }

  // "scheme://host:port" in lower case with the port spelt out; empty when
  // the text is no http or https origin.
  static std::string Normalise(std::string_view origin);

 private:
  std::vector<std::string> allowed_;
  bool configured_;
};

// Stream: PlainWebStream, or TlsWebStream whose handshake comes first.
template <class Stream>
class HttpSession final : public WebConnection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // A TLS session holds the context it was made with until it ends.
  HttpSession(SessionHub& hub, std::shared_ptr<WebSessions> sessions,
              std::shared_ptr<const OriginPolicy> origins, asio::ip::tcp::socket socket, uint32_t peer,
              AdmissionTicket ticket, std::shared_ptr<ssl::context> context = {});
  ~HttpSession() override;
  // A TLS session's handshake counts against the server's limits until it ends.
  void Start(HandshakeTicket handshake = {});
  void Close() override;

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsWebStream>;
  void HandshakeDone(const error_code& error);
  void ReadRequest();
  // After the last response: a TLS session says close_notify first.
  void Finish();
  void OnRequest(const error_code& error);
  void Upgrade(const http::request<http::empty_body>& request);
  bool OriginAllowed(const http::request<http::empty_body>& request) const;
  template <class Response>
  void Reply(std::shared_ptr<Response> response);
  void Refuse(http::status status, std::string_view text, bool keepAlive);

  SessionHub& hub_;
  std::shared_ptr<WebSessions> sessions_;
  std::shared_ptr<const OriginPolicy> origins_;
  std::shared_ptr<ssl::context> context_;  // before the stream, which uses it to the end
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  uint32_t peer_;
  AdmissionTicket ticket_;  // handed to the chat connection on upgrade
  HandshakeTicket handshake_;
  int requests_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class WebListener {
 public:
  // Chat connections join the hub's budgets and set of sessions. With a
  // certificate store the listener speaks HTTPS and WSS, each new connection
  // taking the store's context of the moment.
  WebListener(SessionHub& hub, const CertificateStore* certificates);
  ~WebListener();

  // The origins admitted are those of the port and address bound.
  error_code Bind(uint16_t port, const std::string& bindTo);
  error_code Open() { return listening_.Open(); }
  void Start();
  // Closes the listening socket and the connections that are not chatting yet.
  void Stop();
  uint16_t Port() const { return listening_.LocalEndpoint().port(); }
  bool Tls() const { return certificates_ != nullptr; }
  asio::ip::tcp::endpoint LocalEndpoint() const { return listening_.LocalEndpoint(); }

 private:
  bool FromTrustedProxy(uint32_t peer) const;

  SessionHub& hub_;
  const CertificateStore* certificates_;  // none: plain HTTP
  ListeningSocket listening_;
  std::shared_ptr<WebSessions> sessions_;
  std::shared_ptr<const OriginPolicy> origins_;
};

// The web listener's port: the command line's when given, else [Web] Port.
int WebListenerPort(const Settings& config, std::optional<int> portOverride);

// Makes and binds the web listener when its port is above 0; nothing when it
// is off. With [Web] TLS=1 it serves HTTPS and WSS with the store's
// certificate. Prints why and returns false when the port can't be bound.
bool BindWebListener(SessionHub& hub, std::optional<int> portOverride, const CertificateStore* certificates,
                     const std::string& iniPath, std::unique_ptr<WebListener>& listener);

// Opens the bound web listener and prints its address. Prints why and returns
// false when it can't listen.
bool OpenWebListener(WebListener& listener, const Settings& config, const std::string& iniPath);

}  // namespace koru
