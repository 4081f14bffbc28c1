// The web listener of the real server: its files, chat over WebSocket next to
// TCP, the same admission, and every bad input closing only its own connection
// with the fitting code.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asio_loop.h"
#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Blocking reads give up after the time, so that no test waits for ever.
void SetReadTimeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string Text(beast::string_view s) {
  return std::string(s.data(), s.size());
}

// A browser's side of the chat, through Beast's WebSocket client.
class WebClient {
 public:
  explicit WebClient(uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {},
                     int receiveBuffer = 0)
      : ws_(io_) {
    error_code error;
    if (receiveBuffer > 0) {  // a small window, so that a client that stops reading soon holds the server up
      ws_.next_layer().open(tcp::v4());
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                   sizeof receiveBuffer);
    }
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
    EXPECT_FALSE(error) << error.message();
    SetReadTimeout(ws_.next_layer(), 5s);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/chat", error);
    EXPECT_FALSE(error) << error.message();
    ws_.binary(true);
  }

  void Send(uint8_t code, uint8_t sub, std::string_view text = "") {
    std::string bytes{static_cast<char>(code), static_cast<char>(sub)};
    bytes.append(text);
    bytes.push_back(kMessageEnd);
    SendBytes(bytes);
  }
  void SendBytes(std::string_view bytes) { ws_.write(asio::buffer(bytes.data(), bytes.size())); }
  // Raw bytes on the connection under the WebSocket, for broken frames.
  void SendRaw(std::string_view bytes) {
    asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()));
  }

  // The next protocol message; the binary messages may carry several.
  std::optional<Message> Receive() {
    while (pending_.find(kMessageEnd) == std::string::npos) {
      beast::flat_buffer buffer;
      error_code error;
      ws_.read(buffer, error);
      if (error) {
        closeError_ = error;
        return std::nullopt;
      }
      EXPECT_TRUE(ws_.got_binary());
      pending_ += beast::buffers_to_string(buffer.data());
    }
    const auto end = pending_.find(kMessageEnd);
    Message m{static_cast<uint8_t>(pending_[0]), static_cast<uint8_t>(pending_[1]),
              static_cast<uint8_t>(pending_[2]), pending_.substr(3, end - 3)};
    pending_.erase(0, end + 1);
    return m;
  }
  Message Next() {
    auto m = Receive();
    EXPECT_TRUE(m.has_value()) << "no message: " << closeError_.message();
    return m.value_or(Message{255, 255, 255, ""});
  }
  std::optional<Message> WaitFor(uint8_t code) {
    for (int i = 0; i < 100; ++i) {
      auto m = Receive();
      if (!m || m->code == code) return m;
    }
    return std::nullopt;
  }
  bool Login(std::string_view nickname) {
    if (Next().code != MsgHello) return false;
    Send(MsgLogin, 0, std::string(nickname) + '\x01');
    auto reply = WaitFor(MsgLogin);
    return reply && reply->result == ResOk;
  }
  // Reads until the server closes; the close code it gave, or nothing.
  std::optional<int> CloseCode() {
    for (int i = 0; i < 1000 && Receive(); ++i) {
    }
    if (closeError_ != websocket::error::closed) return std::nullopt;
    return static_cast<int>(ws_.reason().code);
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }
  // The server closed or reset the connection, as the state of our side tells.
  bool ClosedByServer() {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::string pending_;
  error_code closeError_;
};

// One HTTP exchange on a connection of its own.
http::response<http::string_body> Get(uint16_t port, std::string_view target,
                                      http::verb method = http::verb::get,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  SetReadTimeout(socket, 5s);
  http::request<http::empty_body> request(method, beast::string_view(target.data(), target.size()), 11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  error_code error;
  http::read(socket, buffer, parser, error);
  EXPECT_FALSE(error) << target << ": " << error.message();
  return parser.release();
}

// The server's bound on requests per kept-alive connection.
constexpr int kMaxHttpRequestsSeen = 100;

class WebListenerTest : public ::testing::Test {
 protected:
  void StartServer(std::string_view generalKeys = "", std::string_view otherSections = "",
                   std::string_view webKeys = "") {
    webPort = FreeLoopbackPort();
    server.WriteIni(generalKeys, std::string(otherSections) + "[Web]\r\nPort=" + std::to_string(webPort) +
                                     "\r\nBindTo=127.0.0.1\r\n" + std::string(webKeys));
    ASSERT_TRUE(server.Start()) << server.output();
  }
  ServerProcess server;
  uint16_t webPort = 0;
};

TEST_F(WebListenerTest, ServesOnlyTheClientsOwnFilesWithTypesCachingAndPolicy) {
  StartServer();
  const auto page = Get(webPort, "/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(Text(page[http::field::content_type]), "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
  const std::string policy = Text(page["Content-Security-Policy"]);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(Text(page[http::field::cache_control]), "no-cache");
  EXPECT_EQ(Text(page["X-Content-Type-Options"]), "nosniff");

  struct Case {
    const char* target;
    http::status status;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", http::status::ok, "text/html; charset=utf-8"},
      {"/app.js", http::status::ok, "text/javascript; charset=utf-8"},
      {"/protocol.js?v=2", http::status::ok, "text/javascript; charset=utf-8"},
      {"/style.css", http::status::ok, "text/css; charset=utf-8"},
      {"/favicon.svg", http::status::ok, "image/svg+xml"},
      {"/koru3srv.ini", http::status::not_found, nullptr},
      {"/../koru3srv.ini", http::status::not_found, nullptr},
      {"/%2e%2e/koru3srv.ini", http::status::not_found, nullptr},
      {"//etc/passwd", http::status::not_found, nullptr},
      {"/web/", http::status::not_found, nullptr},
      {"/app.js/", http::status::not_found, nullptr},
      {"/chat", http::status::upgrade_required, nullptr},
  };
  for (const Case& c : cases) {
    const auto response = Get(webPort, c.target);
    EXPECT_EQ(response.result(), c.status) << c.target;
    if (c.type) {
      EXPECT_EQ(Text(response[http::field::content_type]), c.type) << c.target;
    } else {
      EXPECT_EQ(response.body().find("[General]"), std::string::npos) << c.target;
    }
  }

  // Revalidation by the file's tag; HEAD tells the length without the body.
  const std::string tag = Text(page[http::field::etag]);
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Get(webPort, "/", http::verb::get, {{"If-None-Match", tag}}).result(),
            http::status::not_modified);
  const auto head = Get(webPort, "/app.js", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(Get(webPort, "/", http::verb::post).result(), http::status::method_not_allowed);
}

// A kept-alive connection serves a bounded number of requests: the last one's
// answer says so and the server closes it.
TEST_F(WebListenerTest, AKeptAliveConnectionEndsAfterItsRequestBound) {
  StartServer();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), webPort));
  SetReadTimeout(socket, 5s);
  beast::flat_buffer buffer;
  int served = 0;
  bool closed = false;
  for (int i = 0; i < 2 * kMaxHttpRequestsSeen && !closed; ++i) {
    http::request<http::empty_body> request(http::verb::get, "/favicon.svg", 11);
    request.set(http::field::host, "127.0.0.1");
    error_code error;
    http::write(socket, request, error);
    http::response<http::string_body> response;
    if (!error) http::read(socket, buffer, response, error);
    if (error) break;
    ++served;
    closed = !response.keep_alive();
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(served, kMaxHttpRequestsSeen);
  char byte;
  error_code error;
  socket.read_some(asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

TEST_F(WebListenerTest, TextFilesGoGzippedToBrowsersThatAskAndEveryAnswerCarriesAPermissionsPolicy) {
  StartServer();
  const auto plain = Get(webPort, "/view.js");
  ASSERT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(Text(plain[http::field::content_encoding]), "");
  EXPECT_EQ(Text(plain[http::field::vary]), "Accept-Encoding");
  const std::string policy = Text(plain["Permissions-Policy"]);
  EXPECT_NE(policy.find("camera=()"), std::string::npos) << policy;
  EXPECT_NE(policy.find("microphone=()"), std::string::npos) << policy;
  EXPECT_NE(Text(Get(webPort, "/nothing")["Permissions-Policy"]), "");

  const auto packed =
      Get(webPort, "/view.js", http::verb::get, {{"Accept-Encoding", "deflate, gzip;q=0.8, br"}});
  ASSERT_EQ(packed.result(), http::status::ok);
  EXPECT_EQ(Text(packed[http::field::content_encoding]), "gzip");
  EXPECT_EQ(Text(packed[http::field::content_type]), "text/javascript; charset=utf-8");
  ASSERT_GT(packed.body().size(), 10u);
  EXPECT_EQ(packed.body().substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_LT(packed.body().size() * 2, plain.body().size()) << "the script compresses to less than half";
  // Each form revalidates by its own tag.
  const std::string tag = Text(packed[http::field::etag]);
  EXPECT_NE(tag, Text(plain[http::field::etag]));
  EXPECT_EQ(Get(webPort, "/view.js", http::verb::get, {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}})
                .result(),
            http::status::not_modified);
  EXPECT_EQ(Get(webPort, "/view.js", http::verb::get, {{"If-None-Match", tag}}).result(), http::status::ok);
  // Refused by q=0: the file as it is.
  EXPECT_EQ(Text(Get(webPort, "/view.js", http::verb::get,
                     {{"Accept-Encoding", "gzip;q=0"}})[http::field::content_encoding]),
            "");
}

// The status of a WebSocket upgrade asked with the given headers.
http::status UpgradeStatus(uint16_t port, std::vector<std::pair<std::string, std::string>> headers) {
  headers.insert(headers.begin(), {{"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"}});
  return Get(port, "/chat", http::verb::get, headers).result();
}

TEST_F(WebListenerTest, TheOriginMustBeOneOfTheServersOwnNamesAtTheListenersScheme) {
  StartServer();
  const std::string port = ":" + std::to_string(webPort);
  EXPECT_EQ(UpgradeStatus(webPort, {}), http::status::switching_protocols) << "no Origin: not a browser";
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://127.0.0.1" + port}}),
            http::status::switching_protocols);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://LOCALHOST" + port}}),
            http::status::switching_protocols);
  // DNS rebinding: a foreign name that resolves here sends its own Host.
  EXPECT_EQ(
      UpgradeStatus(webPort, {{"Host", "evil.example" + port}, {"Origin", "http://evil.example" + port}}),
      http::status::forbidden);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "https://127.0.0.1" + port}}), http::status::forbidden)
      << "the scheme counts";
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://127.0.0.1:1"}}), http::status::forbidden);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "null"}}), http::status::forbidden);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://127.0.0.1" + port + "@evil.example"}}),
            http::status::forbidden);
  EXPECT_NE(server.LogText().find("origin http://evil.example" + port + " is none of this server's names"),
            std::string::npos)
      << server.LogText();
}

TEST_F(WebListenerTest, ConfiguredOriginsReplaceTheDefaults) {
  StartServer("", "", "Origins=chat.example.org, https://secure.example.org\r\n");
  const std::string port = ":" + std::to_string(webPort);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://chat.example.org" + port}}),
            http::status::switching_protocols);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://chat.example.org"}}),
            http::status::switching_protocols)
      << "a name without a port: the scheme's usual port too (a port forward or proxy in front)";
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "https://secure.example.org"}}),
            http::status::switching_protocols);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://secure.example.org"}}), http::status::forbidden);
  EXPECT_EQ(UpgradeStatus(webPort, {{"Origin", "http://127.0.0.1" + port}}), http::status::forbidden);
}

TEST_F(WebListenerTest, TheTrustedProxysForwardedHostAndSchemeAreAdmitted) {
  StartServer("", "", "TrustedProxy=127.0.0.1\r\n");
  const std::vector<std::pair<std::string, std::string>> forwarded = {
      {"X-Forwarded-Host", "chat.example.org"}, {"X-Forwarded-Proto", "https"}};
  auto with = [&](std::string origin) {
    auto headers = forwarded;
    headers.emplace_back("Origin", std::move(origin));
    return UpgradeStatus(webPort, headers);
  };
  EXPECT_EQ(with("https://chat.example.org"), http::status::switching_protocols);
  EXPECT_EQ(with("http://chat.example.org"), http::status::forbidden);
  EXPECT_EQ(with("https://evil.example"), http::status::forbidden);
}

TEST_F(WebListenerTest, BrowserAndTcpClientsChatInOneRoom) {
  StartServer();
  WebClient web(webPort);
  EXPECT_EQ(web.Next(), (Message{MsgHello, 0, ResOk, "3.263"}));
  web.Send(MsgLogin, 0, Fields({"webby", ""}));
  EXPECT_EQ(web.WaitFor(MsgLogin)->result, ResOk);
  TestClient tcp(server.port());
  ASSERT_TRUE(tcp.Login("tcpy"));

  web.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(web.WaitFor(MsgJoinRoom)->result, ResOk);
  tcp.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(tcp.WaitFor(MsgJoinRoom)->result, ResOk);
  ASSERT_TRUE(web.WaitFor(MsgRoomEvent));  // own entry
  // A request split over two WebSocket messages, and two in one.
  web.SendBytes(std::string("\x03\x00Lob", 5));
  web.SendBytes(std::string("by\x01hi there\x1F\x17\x00tcpy\x1F", 20));
  auto heard = tcp.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, RoomEvent(EvtRoomText, 0, "Lobby", "webby", "000000", "hi there").text);
  auto whois = web.WaitFor(MsgWhois);
  ASSERT_TRUE(whois);
  EXPECT_EQ(whois->text.substr(0, 5), "tcpy\x01");

  tcp.Send(MsgPrivate, 0, Fields({"webby", "psst"}));
  auto notice = web.WaitFor(MsgPersonal);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, std::string(1, '\0') + Fields({"tcpy", "000000", "psst"}));
  EXPECT_NE(server.LogText().find("Incoming user connection from 127.0.0.1"), std::string::npos);
}

TEST_F(WebListenerTest, TheUserLimitCountsBothDoors) {
  StartServer("", "[Users]\r\nMaximum number of users=1\r\n");
  TestClient tcp(server.port());
  tcp.Next();
  WebClient web(webPort);
  EXPECT_EQ(web.Next(), (Message{MsgDisconnect, 0, ResFull, ""}));
  EXPECT_EQ(web.CloseCode(), static_cast<int>(websocket::close_code::normal));
}

TEST_F(WebListenerTest, BehindTheTrustedProxyTheLastForwardedHopIsTheClient) {
  // The IP list refuses the proxied client; from anywhere else the header
  // means nothing.
  StartServer("", "[Users]\r\nIPList=D10.9.9.9\r\n", "TrustedProxy=127.0.0.1\r\n");
  {
    WebClient proxied(webPort, {{"X-Forwarded-For", "10.1.1.1, 10.9.9.9"}});
    EXPECT_EQ(proxied.Next(), (Message{MsgDisconnect, 0, ResAddressRefused, ""}));
    WebClient spoofed(webPort, {{"X-Forwarded-For", "10.9.9.9, 127.0.0.1"}});
    EXPECT_EQ(spoofed.Next(), (Message{MsgHello, 0, ResOk, "3.263"}));
  }
  EXPECT_NE(server.LogText().find("Incoming user connection from 10.9.9.9"), std::string::npos)
      << server.LogText();
}

TEST_F(WebListenerTest, TheForwardedHeaderOfAnUntrustedPeerIsIgnored) {
  StartServer("", "[Users]\r\nIPList=D10.9.9.9\r\n", "TrustedProxy=127.0.0.2\r\n");
  WebClient direct(webPort, {{"X-Forwarded-For", "10.9.9.9"}});
  EXPECT_EQ(direct.Next(), (Message{MsgHello, 0, ResOk, "3.263"}));
}

// A masked client frame header for a payload of the given length.
std::string MaskedHeader(uint8_t opcode, uint64_t length) {
  std::string h(1, static_cast<char>(0x80 | opcode));
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    h += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  }
  return h + std::string(4, '\0');  // a mask of zeros leaves the payload as it is
}

TEST_F(WebListenerTest, EveryBadFrameClosesItsOwnConnectionWithTheFittingCode) {
  StartServer();
  TestClient bystander(server.port());
  ASSERT_TRUE(bystander.Login("bystander"));
  WebClient webBystander(webPort);
  ASSERT_TRUE(webBystander.Login("webstander"));

  struct Case {
    const char* what;
    std::function<void(WebClient&)> send;
    websocket::close_code code;
  };
  const Case cases[] = {
      {"text frame",
       [](WebClient& c) {
         c.stream().text(true);
         c.stream().write(asio::buffer(std::string("\x08\x00\x1F", 3)));
       },
       websocket::close_code::unknown_data},
      {"unmasked frame", [](WebClient& c) { c.SendRaw(std::string("\x82\x03\x08\x00\x1F", 5)); },
       websocket::close_code::protocol_error},
      {"frame over 64 KiB",
       [](WebClient& c) { c.SendRaw(MaskedHeader(0x2, 64 * 1024 + 1) + std::string(1000, 'a')); },
       websocket::close_code::too_big},
      {"unfinished message over 64 KiB",
       [](WebClient& c) {
         for (int i = 0; i < 5; ++i) c.SendBytes(std::string(16 * 1024, 'a'));
       },
       websocket::close_code::too_big},
      {"ping flood",
       [](WebClient& c) {
         for (int i = 0; i < 40; ++i) c.stream().ping({});
       },
       websocket::close_code::policy_error},
  };
  for (const Case& c : cases) {
    WebClient bad(webPort);
    ASSERT_TRUE(bad.Login("bad")) << c.what;
    try {
      c.send(bad);
    } catch (const boost::system::system_error&) {
      // The server may close while we still send.
    }
    EXPECT_EQ(bad.CloseCode(), static_cast<int>(c.code)) << c.what;
    // Nobody else notices.
    bystander.Send(MsgWhois, 0, "webstander");
    EXPECT_EQ(bystander.WaitFor(MsgWhois)->result, ResOk) << c.what;
    webBystander.Send(MsgWhois, 0, "bystander");
    EXPECT_EQ(webBystander.WaitFor(MsgWhois)->result, ResOk) << c.what;
  }
}

// A masked frame, final or not, with a payload of fewer than 126 bytes.
std::string SmallFrame(bool fin, uint8_t opcode, std::string_view payload) {
  std::string frame = MaskedHeader(opcode, payload.size()) + std::string(payload);
  if (!fin) frame[0] = static_cast<char>(opcode);
  return frame;
}

// Frames that bring (almost) no payload within one message: empty
// continuation frames, which the WebSocket library takes in without a word,
// and a message cut into one-byte frames. Fed for a few seconds, each ends
// its own connection while the others chat on.
TEST_F(WebListenerTest, FramesWithoutPayloadEndTheirConnection) {
  StartServer();
  TestClient bystander(server.port());
  ASSERT_TRUE(bystander.Login("bystander"));
  struct Case {
    const char* what;
    std::string batch;  // sent again and again after the message's first frame
  };
  std::string empties, bytes;
  for (int i = 0; i < 10000; ++i) empties += SmallFrame(false, 0x0, "");
  for (int i = 0; i < 2000; ++i) bytes += SmallFrame(false, 0x0, "a");
  for (const Case& c : {Case{"empty continuation frames", empties}, Case{"one-byte frames", bytes}}) {
    WebClient bad(webPort);
    ASSERT_TRUE(bad.Login("bad")) << c.what;
    bool closed = false;
    try {
      bad.SendRaw(SmallFrame(false, 0x2, std::string("\x17\x00", 2)));  // a whois, begun
      for (int round = 0; round < 60 && !closed; ++round) {
        bad.SendRaw(c.batch);
        std::this_thread::sleep_for(100ms);
        closed = bad.ClosedByServer();
      }
    } catch (const boost::system::system_error&) {
      closed = true;  // reset while we sent
    }
    EXPECT_TRUE(closed) << c.what;
    bystander.Send(MsgWhois, 0, "bystander");
    EXPECT_EQ(bystander.WaitFor(MsgWhois)->result, ResOk) << c.what;
  }
}

TEST_F(WebListenerTest, OversizedHeadersAndSlowHandshakesAreCutOff) {
  StartServer();
  // Request headers over 8 KiB: 431, then the connection ends.
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), webPort));
    SetReadTimeout(socket, 5s);
    const std::string request =
        "GET /chat HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
    error_code error;
    asio::write(socket, asio::buffer(request), error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, error);
    EXPECT_EQ(response.result(), http::status::request_header_fields_too_large) << error.message();
    char byte;
    EXPECT_EQ(socket.read_some(asio::buffer(&byte, 1), error), 0u);
    EXPECT_EQ(error, asio::error::eof);
  }
  // A handshake that never finishes: the server ends it after 10 s, and
  // serves others meanwhile.
  TestClient slow;
  ASSERT_TRUE(slow.Connect(webPort));
  slow.SendRaw("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
  const auto started = std::chrono::steady_clock::now();
  WebClient other(webPort);
  EXPECT_EQ(other.Next().code, MsgHello);
  EXPECT_TRUE(slow.ClosedByServer(13s));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 13s);
}

// A browser's requests are paced like a TCP client's: a flood beyond the burst
// waits in its input and is worked off in order, and others are served meanwhile.
TEST_F(WebListenerTest, AFloodFromABrowserIsPacedWithNothingLostOrReordered) {
  StartServer();
  WebClient web(webPort);
  ASSERT_TRUE(web.Login("flooder"));
  TestClient innocent(server.port());
  ASSERT_TRUE(innocent.Login("innocent"));

  // 12 renames cost 3,000 units: 1,000 and more beyond the burst wait at least a second.
  constexpr int kRenames = 12;
  std::string flood;
  for (int i = 0; i < kRenames; ++i)
    flood += std::string{static_cast<char>(MsgLogin), 0} + "renamer" + std::to_string(i) + "\x01\x1F";
  const auto started = std::chrono::steady_clock::now();
  web.SendBytes(flood);
  innocent.Send(MsgWhois, 0, "innocent");
  ASSERT_TRUE(innocent.WaitFor(MsgWhois));
  const auto innocentServed = std::chrono::steady_clock::now();
  int answered = 0;
  while (answered < kRenames) {
    const auto m = web.Receive();
    if (!m) break;
    if (m->code == MsgLogin) {
      EXPECT_EQ(m->result, ResOk) << "answer " << answered;
      ++answered;
    }
  }
  const auto finished = std::chrono::steady_clock::now();
  EXPECT_EQ(answered, kRenames);
  EXPECT_GE(finished - started, 900ms);
  EXPECT_LT(innocentServed, finished);
  // The last rename was handled last.
  web.Send(MsgWhois, 0, "renamer" + std::to_string(kRenames - 1));
  EXPECT_EQ(web.WaitFor(MsgWhois)->result, ResOk);
  web.Send(MsgWhois, 0, "renamer" + std::to_string(kRenames - 2));
  EXPECT_EQ(web.WaitFor(MsgWhois)->result, ResNoSuchUser);
}

// A browser that stops reading is dropped at the output bound; the room hears
// that it left, and the readers of the room, by either door, get every line.
TEST_F(WebListenerTest, ABrowserThatStopsReadingIsDroppedWhileOthersKeepReceiving) {
  StartServer("", "[Limits]\r\nPacing=0\r\n");
  WebClient stalled(webPort, {}, 4096);
  ASSERT_TRUE(stalled.Login("stalled"));
  WebClient reader(webPort);
  ASSERT_TRUE(reader.Login("reader"));
  TestClient talker(server.port());
  ASSERT_TRUE(talker.Login("talker"));
  stalled.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(stalled.WaitFor(MsgJoinRoom)->result, ResOk);
  reader.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(reader.WaitFor(MsgJoinRoom)->result, ResOk);
  talker.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(talker.WaitFor(MsgJoinRoom)->result, ResOk);

  // Batches of 250 KB of room text until the stalled browser is gone (the
  // kernel's buffers take some megabytes first); the reader reads each batch.
  const std::string line(1000, 'x');
  int sent = 0, heard = 0;
  bool leftHeard = false;
  for (int batch = 0; batch < 60 && !stalled.ClosedByServer(); ++batch) {
    std::string requests;
    for (int i = 0; i < 250; ++i)
      requests += std::string{static_cast<char>(MsgRoomText), 0} + "Lobby\x01" + line + "\x1F";
    talker.SendRaw(requests);
    sent += 250;
    while (heard < sent) {
      const auto m = reader.Receive();
      ASSERT_TRUE(m) << "after " << heard << " lines";
      if (m->code != MsgRoomEvent) continue;
      if (m->sub == EvtRoomText) ++heard;
      if (m->sub == EvtLeft && m->text.find("stalled") != std::string::npos) leftHeard = true;
    }
  }
  for (int i = 0; i < 50 && !stalled.ClosedByServer(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stalled.ClosedByServer());
  EXPECT_LT(sent, 60 * 250) << "the stalled browser was never dropped";
  EXPECT_EQ(heard, sent);
  // The room hears that the stalled browser left.
  for (int i = 0; i < 20 && !leftHeard; ++i) {
    const auto m = reader.Receive();
    if (!m) break;
    if (m->code == MsgRoomEvent && m->sub == EvtLeft && m->text.find("stalled") != std::string::npos)
      leftHeard = true;
  }
  EXPECT_TRUE(leftHeard);
  talker.Send(MsgWhois, 0, "reader");
  EXPECT_EQ(talker.WaitFor(MsgWhois)->result, ResOk);
}

// Output the kernel cannot take at once: a browser with a small window that
// reads late gets every room text whole and in order, many to a WebSocket
// message, and the answers to the pings it sends meanwhile come between
// messages, never inside one (its WebSocket client fails on a broken frame).
TEST_F(WebListenerTest, OutputLargerThanOneWriteArrivesWholeAndInOrderWithPongsBetweenMessages) {
  StartServer("", "[Limits]\r\nPacing=0\r\n");
  WebClient late(webPort, {}, 4096);
  ASSERT_TRUE(late.Login("late"));
  TestClient talker(server.port());
  ASSERT_TRUE(talker.Login("talker"));
  late.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(late.WaitFor(MsgJoinRoom)->result, ResOk);
  talker.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(talker.WaitFor(MsgJoinRoom)->result, ResOk);
  std::vector<std::string> pongs;
  late.stream().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.push_back(Text(payload));
  });

  // 600 KB of numbered texts in one go, below the output bound even if the
  // kernel took none of it; the browser reads nothing until it has pinged.
  constexpr int kTexts = 600;
  constexpr int kPings = 10;
  auto text = [](int n) { return std::to_string(100000 + n) + std::string(994, 'a' + n % 26); };
  std::string requests;
  for (int i = 0; i < kTexts; ++i)
    requests += std::string{static_cast<char>(MsgRoomText), 0} + "Lobby\x01" + text(i) + "\x1F";
  talker.SendRaw(requests);
  ASSERT_TRUE(talker.WaitFor(MsgRoomEvent, EvtRoomText));  // the server is at work on them
  for (int i = 0; i < kPings; ++i) late.stream().ping(websocket::ping_data("p" + std::to_string(i)));

  int heard = 0;
  while (heard < kTexts) {
    const auto m = late.Receive();
    ASSERT_TRUE(m) << "after " << heard << " texts";
    if (m->code != MsgRoomEvent || m->sub != EvtRoomText) continue;
    ASSERT_EQ(m->text, RoomEvent(EvtRoomText, 0, "Lobby", "talker", "000000", text(heard)).text)
        << "text " << heard;
    ++heard;
  }
  late.Send(MsgWhois, 0, "talker");
  EXPECT_EQ(late.WaitFor(MsgWhois)->result, ResOk);
  ASSERT_EQ(pongs.size(), static_cast<std::size_t>(kPings));
  for (int i = 0; i < kPings; ++i) EXPECT_EQ(pongs[static_cast<std::size_t>(i)], "p" + std::to_string(i));
}

// A registration is answered only once its record is on disk.
TEST_F(WebListenerTest, ARegistrationIsAnsweredAfterItsRecordIsOnDisk) {
  StartServer();
  WebClient web(webPort);
  ASSERT_TRUE(web.Login("newbie"));
  web.Send(MsgAccount, SubRegister,
           "newbie\x01"
           "1\x01\x01\x01\x01"
           "0");
  web.Send(MsgWhois, 0, "newbie");
  const auto answer = web.WaitFor(MsgAccount);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, ResOk);
  EXPECT_EQ(server.ReadFile("KORU3SRV.UDB").size(), kUserRecordSize);
  // The request sent behind it waited for the write and is answered after it.
  EXPECT_EQ(web.WaitFor(MsgWhois)->result, ResOk);
}

}  // namespace
}  // namespace koru::test
