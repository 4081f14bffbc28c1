#include "web_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "chat_door.h"
#include "console_output.h"
#include "session_hub.h"
#include "start_report.h"
#include "web_assets.h"

namespace koru {
namespace {

// The page's own files and the WebSocket back to this server; nothing else,
// no inline script or style, no framing by other sites.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Beast of this Boost speaks its own string_view.
std::string_view Std(beast::string_view text) {
  return {text.data(), text.size()};
}
beast::string_view Beast(std::string_view text) {
  return {text.data(), text.size()};
}

std::optional<uint32_t> ParseDotted(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 15) return std::nullopt;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

bool SameHostText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A page of another site may not open a chat connection here: when the
// browser names the page's origin, its host must be this server's.
bool OriginAllowed(const http::request<http::empty_body>& request) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;  // not a browser, or a same-origin request of an old one
  std::string_view value = Std(origin->value());
  const auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;
  value.remove_prefix(scheme + 3);
  return SameHostText(value, Std(request[http::field::host]));
}

void CommonHeaders(http::fields& fields) {
  fields.set("Content-Security-Policy", Beast(kContentSecurityPolicy));
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::x_frame_options, "DENY");
}

}  // namespace

uint32_t WebClientAddress(uint32_t peer, const std::string& trustedProxy,
                          const http::request<http::empty_body>& request) {
  if (trustedProxy.empty() || ParseDotted(trustedProxy) != peer) return peer;
  // The proxy appends the address it saw to the last header: its last entry
  // is the only one the proxy vouches for.
  std::string_view last;
  for (auto [it, end] = request.equal_range("X-Forwarded-For"); it != end; ++it) last = Std(it->value());
  const auto comma = last.rfind(',');
  if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return ParseDotted(last).value_or(peer);
}

namespace {

template <class Stream>
Stream OpenStream(asio::ip::tcp::socket socket, ssl::context* context) {
  if constexpr (std::is_same_v<Stream, TlsWebStream>)
    return Stream(beast::tcp_stream(std::move(socket)), *context);
  else
    return Stream(std::move(socket));
}

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(SessionHub& hub, std::shared_ptr<WebSessions> sessions,
                                 asio::ip::tcp::socket socket, uint32_t peer, AdmissionTicket ticket,
                                 std::shared_ptr<ssl::context> context)
    : hub_(hub),
      sessions_(std::move(sessions)),
      context_(std::move(context)),
      stream_(OpenStream<Stream>(std::move(socket), context_.get())),
      peer_(peer),
      ticket_(std::move(ticket)) {
  sessions_->Http.insert(this);
}

template <class Stream>
HttpSession<Stream>::~HttpSession() {
  sessions_->Http.erase(this);
}

template <class Stream>
void HttpSession<Stream>::Start() {
  beast::get_lowest_layer(stream_).expires_after(kWebHandshakeDeadline);
  if constexpr (kTls) {
    stream_.async_handshake(
        ssl::stream_base::server,
        [self = this->shared_from_this()](const error_code& error) { self->HandshakeDone(error); });
  } else {
    ReadRequest();
  }
}

// A handshake that fails or does not finish in time closes this connection
// alone, with the peer and the reason in the log as on the TLS chat port.
template <class Stream>
void HttpSession<Stream>::HandshakeDone(const error_code& error) {
  if (!error) return ReadRequest();
  const std::string reason =
      error == beast::error::timeout ? "not finished within 10 seconds" : TlsErrorText(error);
  hub_.state().Log.WriteLog("TLS handshake with " + DottedAddress(peer_) + " failed: " + reason);
  Close();
}

template <class Stream>
void HttpSession<Stream>::Close() {
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
  beast::get_lowest_layer(stream_).close();
}

template <class Stream>
void HttpSession<Stream>::Finish() {
  if constexpr (kTls) {
    beast::get_lowest_layer(stream_).expires_after(kHttpIdle);
    stream_.async_shutdown([self = this->shared_from_this()](const error_code&) { self->Close(); });
  } else {
    Close();
  }
}

template <class Stream>
void HttpSession<Stream>::ReadRequest() {
  parser_.emplace();
  parser_->header_limit(kMaxRequestHeader);
  parser_->body_limit(0);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](const error_code& error, std::size_t) { self->OnRequest(error); });
}

template <class Stream>
void HttpSession<Stream>::OnRequest(const error_code& error) {
  if (error == http::error::header_limit)
    return Refuse(http::status::request_header_fields_too_large, "", false);
  if (error == http::error::body_limit || error == http::error::unexpected_body)
    return Refuse(http::status::payload_too_large, "", false);
  if (error == http::error::bad_target || error == http::error::bad_method ||
      error == http::error::bad_version || error == http::error::bad_field ||
      error == http::error::bad_value || error == http::error::bad_line_ending)
    return Refuse(http::status::bad_request, "", false);
  if (error) return Close();  // time-out, end of stream, a broken connection

  const http::request<http::empty_body>& request = parser_->get();
  std::string_view path = Std(request.target());
  path = path.substr(0, path.find('?'));

  if (path == kChatPath) {
    if (!websocket::is_upgrade(request))
      return Refuse(http::status::upgrade_required, "WebSocket only\n", false);
    if (!OriginAllowed(request)) return Refuse(http::status::forbidden, "Foreign origin\n", false);
    return Upgrade(request);
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::method_not_allowed,
                                                                        request.version());
    response->set(http::field::allow, "GET, HEAD");
    CommonHeaders(response->base());
    response->keep_alive(request.keep_alive());
    response->prepare_payload();
    return Reply(response);
  }
  const WebAsset* asset = FindWebAsset(path);
  if (!asset) return Refuse(http::status::not_found, "Not found\n", request.keep_alive());

  const bool unchanged = Std(request[http::field::if_none_match]) == asset->ETag;
  auto response = std::make_shared<http::response<http::span_body<const char>>>(
      unchanged ? http::status::not_modified : http::status::ok, request.version());
  response->set(http::field::content_type, Beast(asset->ContentType));
  response->set(http::field::etag, Beast(asset->ETag));
  // The files change with the program: the browser asks again each time and
  // gets "not modified" while the program is the same.
  response->set(http::field::cache_control, "no-cache");
  CommonHeaders(response->base());
  response->keep_alive(request.keep_alive());
  if (!unchanged) response->body() = beast::span<const char>(asset->Body.data(), asset->Body.size());
  response->prepare_payload();
  if (request.method() == http::verb::head) response->body() = {};  // the length stays that of the file
  Reply(response);
}

template <class Stream>
template <class Response>
void HttpSession<Stream>::Reply(std::shared_ptr<Response> response) {
  const bool keepAlive = response->keep_alive();
  http::async_write(
      stream_, *response,
      [self = this->shared_from_this(), response, keepAlive](const error_code& error, std::size_t) {
        if (error) return self->Close();
        if (!keepAlive) return self->Finish();
        beast::get_lowest_layer(self->stream_).expires_after(kHttpIdle);
        self->ReadRequest();
      });
}

template <class Stream>
void HttpSession<Stream>::Refuse(http::status status, std::string_view text, bool keepAlive) {
  auto response = std::make_shared<http::response<http::string_body>>(status, 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  CommonHeaders(response->base());
  response->body() = std::string(text);
  response->keep_alive(keepAlive);
  response->prepare_payload();
  Reply(response);
}

template <class Stream>
void HttpSession<Stream>::Upgrade(const http::request<http::empty_body>& request) {
  const uint32_t address = WebClientAddress(peer_, hub_.state().Config.WebTrustedProxy, request);
  // From here the WebSocket's own time-outs and the chat's rules apply.
  beast::get_lowest_layer(stream_).expires_never();
  if constexpr (kTls) {
    auto user = std::make_shared<TlsWebSocketSession>(hub_, std::move(stream_), address,
                                                      NewConnectionSerial(), context_);
    user->HoldTicket(std::move(ticket_));
    user->Accept(request);
  } else {
    auto user = std::make_shared<PlainWebSocketSession>(hub_, stream_.release_socket(), address,
                                                        NewConnectionSerial());
    user->HoldTicket(std::move(ticket_));
    user->Accept(request);
  }
}

template class HttpSession<PlainWebStream>;
template class HttpSession<TlsWebStream>;

WebListener::WebListener(SessionHub& hub, const CertificateStore* certificates)
    : hub_(hub),
      certificates_(certificates),
      listening_(hub.io()),
      sessions_(std::make_shared<WebSessions>()) {}

WebListener::~WebListener() {
  Stop();
}

bool WebListener::FromTrustedProxy(uint32_t peer) const {
  const std::string& proxy = hub_.state().Config.WebTrustedProxy;
  return !proxy.empty() && ParseDotted(proxy) == peer;
}

void WebListener::Start() {
  listening_.Start([this](asio::ip::tcp::socket socket, uint32_t peer) {
    // Refused before any handshake or request is read. Behind the trusted
    // proxy every client shares the proxy's address: the chat's own admission
    // judges the forwarded one after the upgrade.
    AdmissionTicket ticket;
    if (!FromTrustedProxy(peer)) {
      auto admitted = hub_.AdmitAtDoor(peer, true);
      if (!admitted) return;
      ticket = std::move(*admitted);
    }
    if (certificates_)
      std::make_shared<HttpSession<TlsWebStream>>(hub_, sessions_, std::move(socket), peer, std::move(ticket),
                                                  certificates_->Current())
          ->Start();
    else
      std::make_shared<HttpSession<PlainWebStream>>(hub_, sessions_, std::move(socket), peer,
                                                    std::move(ticket))
          ->Start();
  });
}

void WebListener::Stop() {
  if (listening_.Stopped()) return;
  listening_.Stop();
  // Copies: a closed session may leave the set while we walk it.
  for (WebConnection* session : std::vector<WebConnection*>(sessions_->Http.begin(), sessions_->Http.end()))
    session->Close();
}

int WebListenerPort(const Settings& config, std::optional<int> portOverride) {
  return portOverride.value_or(config.WebPort) & 0xFFFF;
}

namespace {
constexpr std::string_view kWebDoor = "Web listener";
}

bool BindWebListener(SessionHub& hub, std::optional<int> portOverride, const CertificateStore* certificates,
                     const std::string& iniPath, std::unique_ptr<WebListener>& listener) {
  const Settings& config = hub.state().Config;
  const auto port = static_cast<uint16_t>(WebListenerPort(config, portOverride));
  if (port == 0) return true;
  listener = std::make_unique<WebListener>(hub, config.WebTls ? certificates : nullptr);
  if (const auto error = listener->Bind(port, config.WebBindTo)) {
    PrintLine(DoorFailureText(kWebDoor, error, port, config.WebBindTo, "Web", iniPath));
    return false;
  }
  return true;
}

bool OpenWebListener(WebListener& listener, const Settings& config, const std::string& iniPath) {
  const uint16_t port = listener.Port();
  if (const auto error = listener.Open()) {
    PrintLine(DoorFailureText(kWebDoor, error, port, config.WebBindTo, "Web", iniPath));
    return false;
  }
  listener.Start();
  PrintLine(std::string("Web chat at ") + (listener.Tls() ? "https" : "http") + "://" +
            (config.WebBindTo == "*" ? std::string("127.0.0.1") : config.WebBindTo) + ":" +
            std::to_string(port) + "/");
  return true;
}

}  // namespace koru
