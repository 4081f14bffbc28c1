// Certificates renewed on disk while the real server runs, on the TLS chat
// port and the HTTPS web port: SIGUSR1 makes the server read the files at
// once (the minute's housekeeping does the same, later). New connections see
// the new certificate, open ones keep talking, and a broken pair is refused
// with a line while the certificate in use stays.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "server_process.h"
#include "test_certificates.h"
#include "tls_test_client.h"
#include "wire.h"

namespace koru::test {
namespace {

class CertificateRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTestCertificates(server.dir());
    tlsPort = FreeLoopbackPort();
    webPort = FreeLoopbackPort();
    server.WriteIni("", "[Web]\r\nPort=" + std::to_string(webPort) + "\r\nBindTo=127.0.0.1\r\nTLS=1\r\n" +
                            "[TLS]\r\nPort=" + std::to_string(tlsPort) +
                            "\r\nBindTo=127.0.0.1\r\nCertificate=server.pem\r\nKey=server.key\r\n");
    ASSERT_TRUE(server.Start()) << server.output();
  }
  // Asks the server to check the files now and waits for what it says.
  bool SignalAndExpect(const std::string& line) {
    ::kill(server.pid(), SIGUSR1);
    return server.WaitForOutput(line);
  }
  std::string Ca() const { return server.dir() + "ca.pem"; }  // dir() ends with a slash

  ServerProcess server;
  uint16_t tlsPort = 0;
  uint16_t webPort = 0;
};

TEST_F(CertificateRenewalTest, TheNextConnectionsTakeTheNewCertificateWhileOpenOnesKeepTalking) {
  TlsClient early(tlsPort, Ca());
  ASSERT_FALSE(early.error()) << early.error().message();
  ASSERT_TRUE(early.Login("early"));
  EXPECT_EQ(early.PeerName(), "127.0.0.1");
  const long firstSerial = early.PeerSerial();
  ASSERT_TRUE(SignalAndExpect("TLS certificate unchanged: ")) << server.output();

  // The renewed pair, signed by the same CA for another name.
  server.WriteFile("server.key", server.ReadFile("wronghost.key"));
  server.WriteFile("server.pem", server.ReadFile("wronghost.pem"));
  ASSERT_TRUE(SignalAndExpect("TLS certificate reloaded from " + server.dir())) << server.output();

  for (const uint16_t port : {tlsPort, webPort}) {
    SCOPED_TRACE(port == tlsPort ? "chat port" : "web port");
    TlsClient next(port, Ca(), "");  // the chain is checked; the name is now another
    ASSERT_FALSE(next.error()) << next.error().message();
    EXPECT_EQ(next.PeerName(), "other.invalid");
    EXPECT_NE(next.PeerSerial(), firstSerial);
  }
  TlsClient late(tlsPort, Ca(), "");
  ASSERT_TRUE(late.Login("late"));

  early.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(early.WaitFor(MsgJoinRoom)->result, ResOk);
  late.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_EQ(late.WaitFor(MsgJoinRoom)->result, ResOk);
  early.Send(MsgRoomText, 0, "Lobby\x01still here");
  const auto heard = late.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, RoomEvent(EvtRoomText, 0, "Lobby", "early", "000000", "still here").text);
  late.Send(MsgRoomText, 0, "Lobby\x01welcome back");
  const std::string expected = RoomEvent(EvtRoomText, 0, "Lobby", "late", "000000", "welcome back").text;
  std::optional<Message> back;
  for (int i = 0; i < 3 && (!back || back->text != expected); ++i)
    back = early.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, expected);  // after the own line, if any
  EXPECT_EQ(early.PeerSerial(), firstSerial);
  EXPECT_TRUE(server.WaitForLog("TLS certificate reloaded from ")) << server.LogText();
}

TEST_F(CertificateRenewalTest, ABrokenPairKeepsTheCertificateInUseUntilTheWholePairIsThere) {
  TlsClient before(tlsPort, Ca());
  ASSERT_FALSE(before.error()) << before.error().message();
  const long firstSerial = before.PeerSerial();

  // The new certificate has arrived, its key not yet.
  server.WriteFile("server.pem", server.ReadFile("wronghost.pem"));
  const std::string warning = "WARNING: The TLS certificate was not reloaded: the key file " + server.dir() +
                              "server.key does not belong to the certificate in ";
  ASSERT_TRUE(SignalAndExpect(warning)) << server.output();
  EXPECT_TRUE(server.WaitForLog(warning)) << server.LogText();
  for (const uint16_t port : {tlsPort, webPort}) {
    SCOPED_TRACE(port == tlsPort ? "chat port" : "web port");
    TlsClient meanwhile(port, Ca());  // the old certificate, name and all
    ASSERT_FALSE(meanwhile.error()) << meanwhile.error().message();
    EXPECT_EQ(meanwhile.PeerSerial(), firstSerial);
  }
  TlsClient meanwhile(tlsPort, Ca());
  EXPECT_TRUE(meanwhile.Login("meanwhile"));

  server.WriteFile("server.key", server.ReadFile("wronghost.key"));
  ASSERT_TRUE(SignalAndExpect("TLS certificate reloaded from ")) << server.output();
  TlsClient after(tlsPort, Ca(), "");
  ASSERT_FALSE(after.error()) << after.error().message();
  EXPECT_EQ(after.PeerName(), "other.invalid");
}

}  // namespace
}  // namespace koru::test
