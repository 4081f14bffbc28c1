// The web listener inside TLS ([Web] TLS=1) of the real server: the page over
// HTTPS and the chat over WSS, checked against the test CA as a browser would;
// clients that never finish their handshake, on this port and the TLS chat
// port, closed after the deadline while others are served; and no usable
// certificate ending the start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "asio_loop.h"
#include "server_process.h"
#include "test_certificates.h"
#include "tls_test_client.h"
#include "wire.h"

namespace koru::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Drives a real server whose web listener runs inside TLS, acting as a browser that checks the
// server certificate against the CA written by MakeTestCertificates. ConnectTls gives
// HttpsConnection and WssClient the same verified, time-limited TLS setup. Each client owns its
// own io_context and makes only blocking calls, so the five-second receive timeout is the only
// thing that stops a read from hanging. WebTlsTest::StartServer must run first: it writes the
// certificates and the ini, and it fills in the two ports and the CA path that the tests use.
std::string Text(beast::string_view s) {
  return std::string(s.data(), s.size());
}

// A TLS connection to the loopback port that checks the certificate for
// 127.0.0.1 against the CA; reads give up after five seconds.
bool ConnectTls(ssl::stream<tcp::socket>& stream, uint16_t port) {
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  error_code error;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
  // The timeout is set after connect and before the handshake, so it also limits the handshake's
  // reads. A read that gets no data within five seconds fails with an error instead of blocking.
  timeval tv{5, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // If connect failed, the handshake is skipped and the connect error reaches the EXPECT instead.
  if (!error) stream.handshake(ssl::stream_base::client, error);
  EXPECT_FALSE(error) << error.message();
  return !error;
}

// Requests on one HTTPS connection.
class HttpsConnection {
 public:
  // The stream is in an optional so it can be built in the body, after the CA has been loaded into
  // the context. Because io_ and context_ are declared before stream_, the stream is destroyed
  // first.
  HttpsConnection(uint16_t port, const std::string& caFile) : context_(ssl::context::tls_client) {
    context_.load_verify_file(caFile);
    stream_.emplace(io_, context_);
    connected_ = ConnectTls(*stream_, port);
  }
  // Returns nullopt if the connection never came up or if writing or reading failed. buffer_ lives
  // across calls, so bytes read past one response stay there for the next response on a kept-alive
  // connection.
  std::optional<http::response<http::string_body>> Get(std::string_view target, bool keepAlive = true) {
    if (!connected_) return std::nullopt;
    http::request<http::empty_body> request(http::verb::get, beast::string_view(target.data(), target.size()),
                                            11);
    request.set(http::field::host, "127.0.0.1");
    // With false, the request asks the server to close after replying, and End relies on that.
    request.keep_alive(keepAlive);
    error_code error;
    http::write(*stream_, request, error);
    http::response<http::string_body> response;
    if (!error) http::read(*stream_, buffer_, response, error);
    EXPECT_FALSE(error) << target << ": " << error.message();
    if (error) return std::nullopt;
    return response;
  }
  // How the server ended the connection: end of stream after its
  // close_notify, or another error.
  error_code End() {
    char byte;
    error_code error;
    // Reading one more byte shows how the stream ended. A close_notify from the server gives eof,
    // while a TCP close without one gives the SSL truncation error instead.
    stream_->read_some(asio::buffer(&byte, 1), error);
    return error;
  }

 private:
  asio::io_context io_;
  ssl::context context_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// A browser's side of the chat over WSS.
class WssClient {
 public:
  // If the TLS connect fails, the constructor returns without the WebSocket handshake. Later reads
  // then fail, so WaitFor returns nullopt.
  WssClient(uint16_t port, const std::string& caFile)
      : context_(ssl::context::tls_client), ws_(io_, context_) {
    context_.load_verify_file(caFile);
    if (!ConnectTls(ws_.next_layer(), port)) return;
    error_code error;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/chat", error);
    EXPECT_FALSE(error) << error.message();
    ws_.binary(true);
  }
  void Send(uint8_t code, uint8_t sub, std::string_view text = "") {
    // Outgoing layout: code byte, sub byte, text, then the kMessageEnd terminator.
    std::string bytes{static_cast<char>(code), static_cast<char>(sub)};
    bytes.append(text);
    bytes.push_back(kMessageEnd);
    error_code ignored;
    ws_.write(asio::buffer(bytes), ignored);
  }
  // Frames are appended to pending_ because one frame may hold part of a message or several
  // messages. Each parsed message is code, sub and result bytes followed by text up to the
  // terminator. Non-matching messages are dropped, and the call gives up after 100 of them or at
  // the first read error. For example, pending_ holding A B C "Lobby" and the terminator yields
  // code A, sub B, result C and text "Lobby".
  std::optional<Message> WaitFor(uint8_t code, std::optional<uint8_t> sub = std::nullopt) {
    for (int i = 0; i < 100; ++i) {
      while (pending_.find(kMessageEnd) == std::string::npos) {
        beast::flat_buffer buffer;
        error_code error;
        ws_.read(buffer, error);
        if (error) return std::nullopt;
        pending_ += beast::buffers_to_string(buffer.data());
      }
      const auto end = pending_.find(kMessageEnd);
      Message m{static_cast<uint8_t>(pending_[0]), static_cast<uint8_t>(pending_[1]),
                static_cast<uint8_t>(pending_[2]), pending_.substr(3, end - 3)};
      // Removing the message and its terminator makes the next call start at the following
      // message.
      pending_.erase(0, end + 1);
      if (m.code == code && (!sub || m.sub == *sub)) return m;
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  ssl::context context_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  std::string pending_;
};

class WebTlsTest : public ::testing::Test {
 protected:
  void StartServer() {
    MakeTestCertificates(server.dir());
    webPort = FreeLoopbackPort();
    tlsPort = FreeLoopbackPort();
    // Both listeners are bound to loopback. The web listener is TLS-enabled, and the TLS chat
    // listener names the certificate and key files that were just created.
    server.WriteIni("", "[Web]\r\nPort=" + std::to_string(webPort) + "\r\nBindTo=127.0.0.1\r\nTLS=1\r\n" +
                            "[TLS]\r\nPort=" + std::to_string(tlsPort) +
                            "\r\nBindTo=127.0.0.1\r\nCertificate=server.pem\r\nKey=server.key\r\n");
    ASSERT_TRUE(server.Start()) << server.output();
  }
  // Only valid after StartServer has created the certificates.
  std::string Ca() const { return server.dir() + "ca.pem"; }  // dir() ends with a slash
  ServerProcess server;
  uint16_t webPort = 0;
  uint16_t tlsPort = 0;
};

TEST_F(WebTlsTest, ThePageComesOverHttpsAndTheChatOverWss) {
  StartServer();
  EXPECT_NE(server.output().find("Listening on 127.0.0.1:" + std::to_string(webPort) +
                                 " (web, https://127.0.0.1:" + std::to_string(webPort) + "/)"),
            std::string::npos)
      << server.output();

  // Two requests on one kept-alive connection, then one that asks to close:
  // the server ends with its close_notify, so the end is a clean one.
  HttpsConnection https(webPort, Ca());
  const auto page = https.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result(), http::status::ok);
  EXPECT_NE(page->body().find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
  EXPECT_NE(Text((*page)["Content-Security-Policy"]).find("connect-src 'self'"), std::string::npos);
  const auto script = https.Get("/connection.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->result(), http::status::ok);
  EXPECT_NE(script->body().find("\"wss:\""), std::string::npos);  // the page's choice under https
  const auto last = https.Get("/style.css", false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->result(), http::status::ok);
  // The third request asked to close, so a clean end of stream is expected, not a truncation.
  EXPECT_EQ(https.End(), asio::error::eof);

  WssClient web(webPort, Ca());
  ASSERT_TRUE(web.WaitFor(MsgHello));
  web.Send(MsgLogin, 0, Fields({"webby", ""}));
  ASSERT_EQ(web.WaitFor(MsgLogin)->result, ResOk);
  // A client on the plain chat port shows that lines are relayed between the WSS and TCP clients.
  TestClient plain(server.port());
  ASSERT_TRUE(plain.Login("plain"));
  web.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(web.WaitFor(MsgJoinRoom)->result, ResOk);
  plain.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(plain.WaitFor(MsgJoinRoom)->result, ResOk);
  web.Send(MsgRoomText, 0, "Lobby\x01over wss");
  const auto heard = plain.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, RoomEvent(EvtRoomText, 0, "Lobby", "webby", "000000", "over wss").text);
  plain.Send(MsgRoomText, 0, "Lobby\x01over tcp");
  const std::string expected = RoomEvent(EvtRoomText, 0, "Lobby", "plain", "000000", "over tcp").text;
  std::optional<Message> back;
  // The web client may first receive its own "over wss" line, so up to three room-text events are
  // read until the TCP line arrives.
  for (int i = 0; i < 3 && (!back || back->text != expected); ++i)
    back = web.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, expected);  // after the own line, if any

  // Plain HTTP on the HTTPS port: the handshake fails, that connection alone ends.
  TestClient plainHttp;
  ASSERT_TRUE(plainHttp.Connect(webPort));
  plainHttp.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(plainHttp.ClosedByServer(5s));
  // A Whois answer after the failed handshake shows that the web client is still being served.
  web.Send(MsgWhois, 0, "plain");
  EXPECT_EQ(web.WaitFor(MsgWhois)->result, ResOk);
  EXPECT_TRUE(server.WaitForLog("TLS handshake with 127.0.0.1 failed: ")) << server.LogText();
}

TEST_F(WebTlsTest, AHandshakeThatNeverStartsIsClosedAfterTheDeadlineWhileOthersAreServed) {
  StartServer();
  TestClient silentWeb, silentChat;
  ASSERT_TRUE(silentWeb.Connect(webPort));
  ASSERT_TRUE(silentChat.Connect(tlsPort));
  // Timing starts after both silent clients have connected, so waited approximates how long the
  // server held them open.
  const auto started = std::chrono::steady_clock::now();
  WssClient web(webPort, Ca());
  EXPECT_TRUE(web.WaitFor(MsgHello));
  TlsClient chat(tlsPort, Ca());
  EXPECT_TRUE(chat.Login("chat"));
  // Each silent socket must be closed by the server, not by the test.
  EXPECT_TRUE(silentWeb.ClosedByServer(13s));
  EXPECT_TRUE(silentChat.ClosedByServer(13s));
  const auto waited = std::chrono::steady_clock::now() - started;
  // A window of 9 to 13 seconds fits a deadline of about 10 seconds, with slack for scheduling.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 13s);
  // One line for each port.
  EXPECT_TRUE(server.WaitForLog("TLS handshake with 127.0.0.1 failed: not finished within 10 seconds", 2))
      << server.LogText();
}

// Each case starts its own process with fresh certificates, expects exit code 1, and expects a
// fatal line that begins with the case's problem text.
TEST_F(WebTlsTest, WebTlsWithoutAUsableCertificateEndsTheStart) {
  struct Case {
    const char* what;
    const char* keys;
    const char* problem;
  };
  const Case cases[] = {
      {"no files named", "", "[TLS] Certificate and Key must name"},
      {"key missing", "[TLS]\r\nCertificate=server.pem\r\nKey=gone.key\r\n", "the key file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate ServerProcess per case keeps each case's directory and ini apart from the others.
    ServerProcess other;
    MakeTestCertificates(other.dir());
    other.WriteIni("", "[Web]\r\nPort=" + std::to_string(FreeLoopbackPort()) +
                           "\r\nBindTo=127.0.0.1\r\nTLS=1\r\n" + c.keys);
    EXPECT_EQ(other.RunToExit(), 1) << other.output();
    EXPECT_NE(
        other.output().find(std::string("FATAL ERROR: The web listener could not be started: ") + c.problem),
        std::string::npos)
        << other.output();
  }
}

}  // namespace
}  // namespace koru::test
