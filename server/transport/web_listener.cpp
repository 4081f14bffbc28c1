/*
 * Serves the built-in web client files over HTTP or HTTPS and turns requests on the chat path into
 * WebSocket chat sessions. WebListener accepts sockets, admits each at the door unless it comes
 * from the trusted proxy, and starts one HttpSession per connection over a plain or TLS stream.
 * The session runs the TLS handshake if there is one, then reads body-less requests in a loop,
 * answering each with a file, a refusal or an upgrade that hands the stream to a chat session.
 * OriginPolicy, built when the port is bound, decides which browser origins may open the chat.
 * Every live HttpSession sits in the shared WebSessions set, so Stop can close them all.
 */
#include "web_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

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
  // Both views point at the same bytes and nothing is copied, so the result is valid only while
  // the source text lives.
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

// Only spaces and tabs are trimmed, the whitespace HTTP allows around header values.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last entry of a header that proxies append to ("a, b" or repeated).
std::string_view LastEntry(const http::request<http::empty_body>& request, std::string_view name) {
  std::string_view last;
  // Every copy of the header is walked and only the last one kept; within it, only the text after
  // its last comma. For "a, b" then "c" the result is "c"; without the header it is empty.
  for (auto [it, end] = request.equal_range(Beast(name)); it != end; ++it) last = Std(it->value());
  const auto comma = last.rfind(',');
  if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return Trimmed(last);
}

// What a log line may show of a header a client chose: printable, short.
std::string LogPrintable(std::string_view text) {
  std::string out;
  // At most 200 bytes are shown, and any control or non-ASCII byte, CR and LF included, becomes
  // '?', so a header cannot break a log line.
  for (char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

// The page asks nothing of the machine: no camera, microphone, place, payment
// or devices, for it or for anything it might frame.
constexpr std::string_view kPermissionsPolicy =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), display-capture=()";

// Every kind of response gets these, refusals included; set replaces a value already there instead
// of adding a second one.
void CommonHeaders(http::fields& fields) {
  fields.set("Content-Security-Policy", Beast(kContentSecurityPolicy));
  fields.set("Permissions-Policy", Beast(kPermissionsPolicy));
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::x_frame_options, "DENY");
}

// Accept-Encoding names gzip (or "*") without refusing it by q=0.
bool AcceptsGzip(std::string_view header) {
  // Items are split at commas and the first one naming gzip or "*" decides; later ones are not
  // looked at.
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string coding = Lower(Trimmed(item.substr(0, semicolon)));
    if (coding != "gzip" && coding != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    // Spaces are dropped so "q = 0" reads like "q=0".
    std::string parameters = Lower(item.substr(semicolon + 1));
    std::erase(parameters, ' ');
    const auto q = parameters.find("q=");
    if (q == std::string::npos) return true;
    const std::string value = parameters.substr(q + 2);
    // The q value refuses gzip when it holds only zeros and dots before any further parameter:
    // "gzip;q=0" and "gzip;q=0.000" refuse, "gzip;q=0.5" accepts because '5' comes before the npos
    // of find(';').
    return value.find_first_not_of("0.") != std::string::npos &&
           value.find_first_not_of("0.") < value.find(';');
  }
  return false;
}

// The IPv4 addresses of the machine's interfaces.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs yields an empty list rather than an error.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // Only interfaces that have an IPv4 address are listed; the list is freed after the walk.
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string OriginPolicy::Normalise(std::string_view origin) {
  origin = Trimmed(origin);
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return {};
  const std::string scheme = Lower(origin.substr(0, separator));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = origin.substr(separator + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info, spaces and backslashes cannot be part of a host that is compared, so such origins
  // match nothing.
  if (rest.empty() || rest.find_first_of("@ \t\\") != std::string_view::npos) return {};
  std::string_view host = rest;
  std::string_view port;
  // A bracketed IPv6 literal holds colons of its own; the port can only follow the closing
  // bracket, and any other text after it rejects the origin.
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return {};
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // At most five digits keeps stoi from overflowing; the port is then printed from the number, so
  // "080" becomes "80" and equal ports compare equal.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return {};
  return scheme + "://" + Lower(host) + ":" + std::to_string(number);
}

OriginPolicy::OriginPolicy(bool tls, uint16_t port, const std::vector<std::string>& configured,
                           const std::string& bindTo)
    : configured_(!configured.empty()) {
  const std::string scheme = tls ? "https" : "http";
  const std::string usualPort = tls ? "443" : "80";
  const std::string ownPort = std::to_string(port);
  // Entries that do not normalise are dropped, and duplicates are kept once.
  const auto add = [this](const std::string& text) {
    std::string origin = Normalise(text);
    if (!origin.empty() && std::find(allowed_.begin(), allowed_.end(), origin) == allowed_.end())
      allowed_.push_back(std::move(origin));
  };
  for (const std::string& entry : configured) {
    if (entry.find("://") != std::string::npos) {
      add(entry);
      continue;
    }
    const auto colon = entry.rfind(':');
    // A colon followed later by ']' is inside an IPv6 literal such as "[::1]", not before a port.
    const bool hasPort = colon != std::string::npos && entry.find(']', colon) == std::string::npos;
    if (hasPort) {
      add(scheme + "://" + entry);
    } else {
      add(scheme + "://" + entry + ":" + ownPort);
      add(scheme + "://" + entry + ":" + usualPort);
    }
  }
  // Any configured entry, even one that failed to normalise, turns off the automatic names below.
  if (configured_) return;

  std::vector<std::string> names;
  // A wildcard bind allows every IPv4 interface address, loopback and "localhost"; a specific
  // address allows itself, plus "localhost" when it is a loopback one. Each gets only this
  // listener's port.
  if (bindTo == "*" || bindTo == "0.0.0.0" || bindTo.empty()) {
    names = InterfaceAddresses();
    names.emplace_back("127.0.0.1");
    names.emplace_back("localhost");
  } else {
    names.push_back(bindTo);
    if (bindTo.starts_with("127.")) names.emplace_back("localhost");
  }
  char host[256] = {};
  // The zeroed buffer and the size minus one keep the name terminated even if gethostname
  // truncates it.
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) names.emplace_back(host);
  for (const std::string& name : names) add(scheme + "://" + name + ":" + ownPort);
}

bool OriginPolicy::Allows(std::string_view origin, std::string_view forwarded) const {
  const std::string asked = Normalise(origin);
  if (asked.empty()) return false;  // "null", another scheme, or no origin at all
  if (std::find(allowed_.begin(), allowed_.end(), asked) != allowed_.end()) return true;
  // The forwarded origin counts only when it normalises to exactly the origin the browser sent.
  return !forwarded.empty() && Normalise(forwarded) == asked;
}

uint32_t WebClientAddress(uint32_t peer, const std::string& trustedProxy,
                          const http::request<http::empty_body>& request) {
  // Without a trusted proxy, or from any other peer, the socket's own address is the client's.
  if (trustedProxy.empty() || ParseDotted(trustedProxy) != peer) return peer;
  // The proxy appends the address it saw to the last header: its last entry
  // is the only one the proxy vouches for.
  std::string_view last;
  for (auto [it, end] = request.equal_range("X-Forwarded-For"); it != end; ++it) last = Std(it->value());
  const auto comma = last.rfind(',');
  if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
  // A last entry that is not a dotted IPv4 address falls back to the proxy's address.
  return ParseDotted(last).value_or(peer);
}

namespace {

template <class Stream>
Stream OpenStream(asio::ip::tcp::socket socket, ssl::context* context) {
  // The TLS stream is built over the context's native handle; the plain one takes only the socket,
  // and the context pointer is null there.
  if constexpr (std::is_same_v<Stream, TlsWebStream>)
    return Stream(std::move(socket), context->native_handle());
  else
    return Stream(std::move(socket));
}

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(SessionHub& hub, std::shared_ptr<WebSessions> sessions,
                                 std::shared_ptr<const OriginPolicy> origins, asio::ip::tcp::socket socket,
                                 uint32_t peer, AdmissionTicket ticket, std::shared_ptr<ssl::context> context)
    : hub_(hub),
      sessions_(std::move(sessions)),
      origins_(std::move(origins)),
      context_(std::move(context)),
      stream_(OpenStream<Stream>(std::move(socket), context_.get())),
      peer_(peer),
      ticket_(std::move(ticket)) {
  // The session is in the shared set from construction to destruction, which lets
  // WebListener::Stop close it at any stage.
  sessions_->Http.insert(this);
}

template <class Stream>
HttpSession<Stream>::~HttpSession() {
  sessions_->Http.erase(this);
}

template <class Stream>
void HttpSession<Stream>::Start(HandshakeTicket handshake) {
  handshake_ = std::move(handshake);
  // The one deadline covers the TLS handshake and then the first request; Reply replaces it with
  // the idle deadline between requests.
  beast::get_lowest_layer(stream_).expires_after(kWebHandshakeDeadline);
  if constexpr (kTls) {
    stream_.async_handshake(
        [self = this->shared_from_this()](const error_code& error) { self->HandshakeDone(error); });
  } else {
    ReadRequest();
  }
}

// A handshake that fails or does not finish in time closes this connection
// alone, with the peer and the reason in the log as on the TLS chat port.
template <class Stream>
void HttpSession<Stream>::HandshakeDone(const error_code& error) {
  // The handshake slot goes back whether the handshake worked or not.
  handshake_.Release();
  if (!error) return ReadRequest();
  const std::string reason =
      error == beast::error::timeout ? "not finished within 10 seconds" : TlsErrorText(error);
  hub_.state().Log.WriteLog("TLS handshake with " + DottedAddress(peer_) + " failed: " + reason + " [web]");
  Close();
}

template <class Stream>
void HttpSession<Stream>::Close() {
  // Releasing first returns the handshake slot even when Stop closes the session mid-handshake;
  // shutdown errors are ignored because the socket may already be dead.
  handshake_.Release();
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
  beast::get_lowest_layer(stream_).close();
}

template <class Stream>
void HttpSession<Stream>::Finish() {
  // On TLS a close_notify is sent, bounded by the idle deadline, and the socket is closed whatever
  // its outcome.
  if constexpr (kTls) {
    beast::get_lowest_layer(stream_).expires_after(kHttpIdle);
    stream_.async_shutdown([self = this->shared_from_this()](const error_code&) { self->Close(); });
  } else {
    Close();
  }
}

template <class Stream>
void HttpSession<Stream>::ReadRequest() {
  // A fresh parser for each request; buffer_ stays, so bytes of a pipelined next request already
  // read are not lost.
  parser_.emplace();
  parser_->header_limit(kMaxRequestHeader);
  // A body limit of zero makes any request body an error, answered below as payload too large.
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
  // The refusals above close after their reply; other errors close at once without one.
  if (error) return Close();  // time-out, end of stream, a broken connection

  const http::request<http::empty_body>& request = parser_->get();
  std::string_view path = Std(request.target());
  // The query is cut off before the path is matched against the chat path and the files.
  path = path.substr(0, path.find('?'));

  if (path == kChatPath) {
    if (!websocket::is_upgrade(request))
      return Refuse(http::status::upgrade_required, "WebSocket only\n", false);
    if (!OriginAllowed(request)) {
      hub_.state().Log.WriteLog("Refused WebSocket from " + DottedAddress(peer_) + " - origin " +
                                LogPrintable(Std(request[http::field::origin])) +
                                " is none of this server's names ([Web] Origins)");
      return Refuse(http::status::forbidden, "Foreign origin\n", false);
    }
    return Upgrade(request);
  }
  // Only GET and HEAD reach the files; anything else gets 405 with an Allow header.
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

  // The compressed form for a browser that accepts gzip; it has a tag of its own.
  const bool gzip = !asset->Gzip.empty() && AcceptsGzip(Std(request[http::field::accept_encoding]));
  const std::string_view tag = gzip ? asset->GzipETag : asset->ETag;
  const std::string_view body = gzip ? asset->Gzip : asset->Body;
  // If-None-Match is compared as one whole string, so a list of tags or "*" gets the full file.
  const bool unchanged = Std(request[http::field::if_none_match]) == tag;
  auto response = std::make_shared<http::response<http::span_body<const char>>>(
      unchanged ? http::status::not_modified : http::status::ok, request.version());
  response->set(http::field::content_type, Beast(asset->ContentType));
  response->set(http::field::etag, Beast(tag));
  response->set(http::field::vary, "Accept-Encoding");
  if (gzip) response->set(http::field::content_encoding, "gzip");
  // The files change with the program: the browser asks again each time and
  // gets "not modified" while the program is the same.
  response->set(http::field::cache_control, "no-cache");
  CommonHeaders(response->base());
  response->keep_alive(request.keep_alive());
  // A 304 has no body, only the headers and the tag.
  if (!unchanged) response->body() = beast::span<const char>(body.data(), body.size());
  response->prepare_payload();
  if (request.method() == http::verb::head) response->body() = {};  // the length stays that of the file
  Reply(response);
}

template <class Stream>
template <class Response>
void HttpSession<Stream>::Reply(std::shared_ptr<Response> response) {
  // After kMaxHttpRequests requests, or once the connection is older than kHttpLifetime, the reply
  // closes it whatever the client asked.
  if (++requests_ >= kMaxHttpRequests || std::chrono::steady_clock::now() - started_ > kHttpLifetime)
    response->keep_alive(false);
  const bool keepAlive = response->keep_alive();
  http::async_write(
      stream_, *response,
      [self = this->shared_from_this(), response, keepAlive](const error_code& error, std::size_t) {
        if (error) return self->Close();
        if (!keepAlive) return self->Finish();
        // A kept-alive connection gets the idle deadline again before the next request is read.
        beast::get_lowest_layer(self->stream_).expires_after(kHttpIdle);
        self->ReadRequest();
      });
}

template <class Stream>
void HttpSession<Stream>::Refuse(http::status status, std::string_view text, bool keepAlive) {
  // The version is fixed at HTTP/1.1 because a refused request may not have parsed far enough to
  // have one.
  auto response = std::make_shared<http::response<http::string_body>>(status, 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  CommonHeaders(response->base());
  response->body() = std::string(text);
  response->keep_alive(keepAlive);
  response->prepare_payload();
  Reply(response);
}

// A page of another site may not open a chat connection here: when the
// browser names the page's origin, it must be one of this server's.
template <class Stream>
bool HttpSession<Stream>::OriginAllowed(const http::request<http::empty_body>& request) const {
  const auto origin = request.find(http::field::origin);
  // Without an Origin header the upgrade is allowed.
  if (origin == request.end()) return true;  // not a browser, or a same-origin request of an old one
  std::string forwarded;
  const std::string& proxy = hub_.state().Config.WebTrustedProxy;
  // Forwarded host and scheme are trusted only from the configured proxy and only when no origins
  // are configured; a missing X-Forwarded-Proto means this listener's scheme, and a missing host
  // means nothing is forwarded.
  if (!origins_->Configured() && !proxy.empty() && ParseDotted(proxy) == peer_) {
    const std::string_view host = LastEntry(request, "X-Forwarded-Host");
    std::string_view proto = LastEntry(request, "X-Forwarded-Proto");
    if (proto.empty()) proto = kTls ? "https" : "http";
    if (!host.empty()) forwarded = std::string(proto) + "://" + std::string(host);
  }
  return origins_->Allows(Std(origin->value()), forwarded);
}

template <class Stream>
void HttpSession<Stream>::Upgrade(const http::request<http::empty_body>& request) {
  const uint32_t address = WebClientAddress(peer_, hub_.state().Config.WebTrustedProxy, request);
  // From here the WebSocket's own time-outs and the chat's rules apply.
  beast::get_lowest_layer(stream_).expires_never();
  if constexpr (kTls) {
    // The TLS stream moves whole, with its session state; the plain one gives up just its socket.
    // Either way the admission ticket passes to the chat session.
    auto user =
        std::make_shared<TlsWebSocketSession>(hub_, std::move(stream_), address, NewConnectionSerial());
    user->SetEntryDoor(Door::Web);
    user->HoldTicket(std::move(ticket_));
    user->Accept(request);
  } else {
    auto user = std::make_shared<PlainWebSocketSession>(hub_, stream_.release_socket(), address,
                                                        NewConnectionSerial());
    user->SetEntryDoor(Door::Web);
    user->HoldTicket(std::move(ticket_));
    user->Accept(request);
  }
}

// The members are defined here, so both stream kinds are instantiated here for other files to use.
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

error_code WebListener::Bind(uint16_t port, const std::string& bindTo) {
  const error_code error = listening_.Bind(port, bindTo);
  // The origin policy is built only once the bind works, with the port actually bound, and uses
  // TLS exactly when certificates were given.
  if (!error)
    origins_ = std::make_shared<const OriginPolicy>(
        certificates_ != nullptr, listening_.LocalEndpoint().port(), hub_.state().Config.WebOrigins, bindTo);
  return error;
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
    HandshakeTicket handshake;
    if (!FromTrustedProxy(peer)) {
      // The door's admission runs only for direct clients; a TLS connection also receives a
      // handshake slot, which Start hands to the session.
      auto admitted = hub_.AdmitAtDoor(peer, true, certificates_ ? &handshake : nullptr);
      if (!admitted) return;
      ticket = std::move(*admitted);
    }
    // Each TLS connection takes the store's current context at accept time, so later connections
    // see a renewed certificate.
    if (certificates_)
      std::make_shared<HttpSession<TlsWebStream>>(hub_, sessions_, origins_, std::move(socket), peer,
                                                  std::move(ticket), certificates_->Current())
          ->Start(std::move(handshake));
    else
      std::make_shared<HttpSession<PlainWebStream>>(hub_, sessions_, origins_, std::move(socket), peer,
                                                    std::move(ticket))
          ->Start();
  });
}

void WebListener::Stop() {
  // Stopping twice does nothing, which lets the destructor call it after an explicit Stop.
  if (listening_.Stopped()) return;
  listening_.Stop();
  // Copies: a closed session may leave the set while we walk it.
  for (WebConnection* session : std::vector<WebConnection*>(sessions_->Http.begin(), sessions_->Http.end()))
    session->Close();
}

int WebListenerPort(const Settings& config, std::optional<int> portOverride) {
  // Only the low 16 bits are kept: 65536 becomes 0, which disables the listener, and 70000 becomes
  // 4464.
  return portOverride.value_or(config.WebPort) & 0xFFFF;
}

namespace {
constexpr std::string_view kWebDoor = "Web listener";
}

bool BindWebListener(SessionHub& hub, std::optional<int> portOverride, const CertificateStore* certificates,
                     const std::string& iniPath, std::unique_ptr<WebListener>& listener) {
  const Settings& config = hub.state().Config;
  const auto port = static_cast<uint16_t>(WebListenerPort(config, portOverride));
  // Port 0 means no web listener: success, with the pointer left empty.
  if (port == 0) return true;
  // Without WebTls the listener is plain even when certificates exist.
  listener = std::make_unique<WebListener>(hub, config.WebTls ? certificates : nullptr);
  if (const auto error = listener->Bind(port, config.WebBindTo)) {
    PrintLine(DoorFailureText(kWebDoor, error, port, config.WebBindTo, "Web", iniPath));
    return false;
  }
  return true;
}

// Opening comes after a successful bind; the listening line is printed only once accepting has
// begun.
bool OpenWebListener(WebListener& listener, const Settings& config, const std::string& iniPath) {
  const uint16_t port = listener.Port();
  if (const auto error = listener.Open()) {
    PrintLine(DoorFailureText(kWebDoor, error, port, config.WebBindTo, "Web", iniPath));
    return false;
  }
  listener.Start();
  PrintLine(ListeningLine(listener.LocalEndpoint(), DoorKind::Web, listener.Tls()));
  return true;
}

}  // namespace koru
