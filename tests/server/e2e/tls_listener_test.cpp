// The TLS listener of the real server: login and chat inside TLS next to the
// plain port, clients at the wrong door failing cleanly while others are
// served, and an unusable certificate ending the start. The certificates are
// made for each test by openssl: a throwaway CA and a server certificate.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio_loop.h"
#include "server_process.h"
#include "test_certificates.h"
#include "tls_test_client.h"
#include "wire.h"

namespace koru::test {
namespace {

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

// A client may send its first request in the same segment as the end of its
// handshake: the server reads the handshake's records one at a time, and the
// request behind them must still be read and answered.
TEST_F(TlsListenerTest, ARequestThatCameWithTheEndOfTheHandshakeIsAnswered) {
  StartServer();
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient raw;
  ASSERT_TRUE(raw.Connect(tlsPort));
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), Ca().c_str(), nullptr), 1);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  const auto produced = [out] {
    std::string bytes(static_cast<std::size_t>(BIO_pending(out)), '\0');
    BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  };
  // Feeds the client's TLS what the server sent within a second.
  const auto takeIn = [&raw, in] {
    pollfd ready{raw.fd(), POLLIN, 0};
    char chunk[16384];
    if (::poll(&ready, 1, 1000) <= 0) return false;
    const ssize_t n = ::recv(raw.fd(), chunk, sizeof chunk, 0);
    if (n > 0) BIO_write(in, chunk, static_cast<int>(n));
    return n > 0;
  };
  bool done = false;
  for (int step = 0; step < 20 && !done; ++step) {
    done = SSL_do_handshake(ssl.get()) == 1;
    if (!done) {
      raw.SendRaw(produced());
      ASSERT_TRUE(takeIn());
    }
  }
  ASSERT_TRUE(done);
  const std::string login = std::string{static_cast<char>(MsgLogin), '\0'} + "early\x01" + kMessageEnd;
  ASSERT_EQ(SSL_write(ssl.get(), login.data(), static_cast<int>(login.size())),
            static_cast<int>(login.size()));
  raw.SendRaw(produced());  // the client's Finished and the login, at once

  std::string plain;
  bool answered = false;
  for (int round = 0; round < 10 && !answered && takeIn(); ++round) {
    char chunk[16384];
    int n;
    while ((n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0)
      plain.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = 0, end; (end = plain.find(kMessageEnd, at)) != std::string::npos; at = end + 1)
      answered =
          answered || (end - at >= 2 && plain[at] == static_cast<char>(MsgLogin) && plain[at + 1] == ResOk);
  }
  EXPECT_TRUE(answered) << "the login behind the handshake";
}

// Handshakes left half-open (a client that connects and says nothing) hold
// the server's handshake places: beyond those of an address, and beyond the
// server's, new connections to the TLS door are closed at once, with one log
// line each; a real client from another address is served once places free.
TEST_F(TlsListenerTest, HalfOpenHandshakesBeyondTheLimitsAreRefusedAtOnce) {
  StartServer();
  server.WriteIni("", "[TLS]\r\nPort=" + std::to_string(tlsPort) +
                          "\r\nBindTo=127.0.0.1\r\nCertificate=server.pem\r\nKey=server.key\r\n"
                          "[Limits]\r\nTLS handshakes=10\r\nTLS handshakes per address=8\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  struct Wave {
    const char* from;
    int opened;
    int held;
  };
  std::vector<std::unique_ptr<TestClient>> silent;
  for (const Wave& wave : {Wave{"127.0.0.1", 12, 8}, Wave{"127.0.0.3", 4, 2}}) {
    int held = 0;
    for (int i = 0; i < wave.opened; ++i) {
      auto client = std::make_unique<TestClient>();
      ASSERT_TRUE(client->Connect(tlsPort, wave.from));
      if (!client->ClosedByServer(300ms)) ++held;
      silent.push_back(std::move(client));
    }
    EXPECT_EQ(held, wave.held) << wave.from;
  }
  ASSERT_TRUE(server.WaitForLog("Refused connection from 127.0.0.1 - too many TLS handshakes under way"));
  ASSERT_TRUE(server.WaitForLog("Refused connection from 127.0.0.3 - too many TLS handshakes under way"));

  // The places come back as the server sees the silent clients go.
  silent.clear();
  bool served = false;
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    TlsClient secure(tlsPort, Ca());
    served = !secure.error() && secure.Login("secure" + std::to_string(attempt));
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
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
