// The TLS listener of the real server: login and chat inside TLS next to the
// plain port, clients at the wrong door failing cleanly while others are
// served, and an unusable certificate ending the start. The certificates are
// made for each test by openssl: a throwaway CA and a server certificate.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ssl.hpp>
#include <optional>
#include <string>

#include "asio_loop.h"
#include "server_process.h"
#include "test_certificates.h"
#include "wire.h"

namespace koru::test {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The client's side of the chat inside TLS, checking the server's certificate.
class TlsClient {
 public:
  TlsClient(uint16_t port, const std::string& caFile)
      : context_(ssl::context::tls_client), stream_(io_, context_) {
    context_.load_verify_file(caFile);
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    stream_.lowest_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error_);
    if (error_) return;
    timeval tv{5, 0};
    ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream_.handshake(ssl::stream_base::client, error_);
  }
  const error_code& error() const { return error_; }

  void Send(uint8_t code, uint8_t sub, std::string_view text = "") {
    std::string bytes{static_cast<char>(code), static_cast<char>(sub)};
    bytes.append(text);
    bytes.push_back(kMessageEnd);
    asio::write(stream_, asio::buffer(bytes), error_);
  }
  std::optional<Message> Receive() {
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
  std::optional<Message> WaitFor(uint8_t code, std::optional<uint8_t> sub = std::nullopt) {
    for (int i = 0; i < 100; ++i) {
      auto m = Receive();
      if (!m || (m->code == code && (!sub || m->sub == *sub))) return m;
    }
    return std::nullopt;
  }
  bool Login(std::string_view nickname) {
    const auto hello = Receive();
    if (!hello || hello->code != MsgHello) return false;
    Send(MsgLogin, 0, std::string(nickname) + '\x01');
    const auto reply = WaitFor(MsgLogin);
    return reply && reply->result == ResOk;
  }

 private:
  asio::io_context io_;
  ssl::context context_;
  ssl::stream<tcp::socket> stream_;
  error_code error_;
  std::string pending_;
};

class TlsListenerTest : public ::testing::Test {
 protected:
  void StartServer(std::string_view tlsKeys = "Certificate=server.pem\r\nKey=server.key\r\n") {
    MakeTestCertificates(server.dir());
    tlsPort = FreeLoopbackPort();
    server.WriteIni(
        "", "[TLS]\r\nPort=" + std::to_string(tlsPort) + "\r\nBindTo=127.0.0.1\r\n" + std::string(tlsKeys));
  }
  std::string Ca() const { return server.dir() + "/ca.pem"; }
  ServerProcess server;
  uint16_t tlsPort = 0;
};

TEST_F(TlsListenerTest, LoginAndChatInsideTlsNextToThePlainPort) {
  StartServer();
  ASSERT_TRUE(server.Start()) << server.output();
  TlsClient secure(tlsPort, Ca());
  ASSERT_FALSE(secure.error()) << secure.error().message();
  ASSERT_TRUE(secure.Login("secure"));
  TestClient plain(server.port());
  ASSERT_TRUE(plain.Login("plain"));

  secure.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(secure.WaitFor(MsgJoinRoom)->result, ResOk);
  plain.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(plain.WaitFor(MsgJoinRoom)->result, ResOk);
  secure.Send(MsgRoomText, 0, "Lobby\x01hello inside");
  const auto heard = plain.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, RoomEvent(EvtRoomText, 0, "Lobby", "secure", "000000", "hello inside").text);
  plain.Send(MsgPrivate, 0, Fields({"secure", "psst"}));
  const auto notice = secure.WaitFor(MsgPersonal);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, std::string(1, '\0') + Fields({"plain", "000000", "psst"}));
  EXPECT_NE(server.LogText().find("Incoming user connection from 127.0.0.1"), std::string::npos);
}

TEST_F(TlsListenerTest, ClientsAtTheWrongDoorFailCleanlyWhileOthersAreServed) {
  StartServer();
  ASSERT_TRUE(server.Start()) << server.output();
  TlsClient secure(tlsPort, Ca());
  ASSERT_TRUE(secure.Login("secure"));

  // Plain protocol bytes on the TLS port: the handshake fails, the server closes.
  TestClient plainAtTls;
  ASSERT_TRUE(plainAtTls.Connect(tlsPort));
  plainAtTls.Send(MsgLogin, 0, "intruder\x01");
  EXPECT_TRUE(plainAtTls.ClosedByServer(5s));
  // A TLS client on the plain port gets the greeting where a handshake belongs.
  TlsClient tlsAtPlain(server.port(), Ca());
  EXPECT_TRUE(tlsAtPlain.error());

  secure.Send(MsgWhois, 0, "secure");
  EXPECT_EQ(secure.WaitFor(MsgWhois)->result, ResOk);
  TestClient plain(server.port());
  EXPECT_TRUE(plain.Login("plain"));
  EXPECT_NE(server.LogText().find("TLS handshake with 127.0.0.1 failed: "), std::string::npos)
      << server.LogText();
}

TEST_F(TlsListenerTest, AnUnusableTlsSettingEndsTheStart) {
  struct Case {
    const char* what;
    const char* keys;
    const char* problem;
  };
  const Case cases[] = {
      {"no files named", "", "[TLS] Certificate and Key must name"},
      {"missing certificate", "Certificate=nothing.pem\r\nKey=server.key\r\n", "the certificate file "},
      {"certificate that is no certificate", "Certificate=server.key\r\nKey=server.key\r\n",
       "the certificate file "},
      {"key of another certificate", "Certificate=server.pem\r\nKey=ca.key\r\n", "the key file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess other;
    MakeTestCertificates(other.dir());
    other.WriteIni("", "[TLS]\r\nPort=" + std::to_string(FreeLoopbackPort()) + "\r\nBindTo=127.0.0.1\r\n" +
                           std::string(c.keys));
    EXPECT_EQ(other.RunToExit(), 1) << other.output();
    EXPECT_NE(other.output().find("FATAL ERROR: The TLS listener could not be started: "), std::string::npos)
        << other.output();
    EXPECT_NE(other.output().find(c.problem), std::string::npos) << other.output();
  }
}

}  // namespace
}  // namespace koru::test
