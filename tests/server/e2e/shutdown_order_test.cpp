// The order of the server's start and end: a door that can't be opened is
// reported alike for every door and leaves nobody connected; once the
// shutdown has begun nothing is admitted, handshakes under way are closed
// unanswered, and a second signal during the drain ends the process at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "server_process.h"
#include "test_certificates.h"
#include "wire.h"

namespace koru::test {
namespace {

// Holds a loopback port, listening, for as long as it lives.
struct PortHolder {
  explicit PortHolder(uint16_t port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
  }
  ~PortHolder() { close(fd); }
  int fd;
};

std::string TlsSection(uint16_t port) {
  return "[TLS]\r\nPort=" + std::to_string(port) +
         "\r\nBindTo=127.0.0.1\r\nCertificate=server.pem\r\nKey=server.key\r\n";
}

TEST(ShutdownOrder, EveryDoorThatCantStartSaysWhyInOneFormAndNothingWasOpen) {
  struct Case {
    const char* door;
    const char* section;
    std::string (*ini)(uint16_t port);
  };
  const Case cases[] = {
      {"TLS listener", "TLS", [](uint16_t port) { return TlsSection(port); }},
      {"Web listener", "Web",
       [](uint16_t port) { return "[Web]\r\nPort=" + std::to_string(port) + "\r\nBindTo=127.0.0.1\r\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.door);
    ServerProcess server;
    MakeTestCertificates(server.dir());
    const uint16_t taken = FreeLoopbackPort();
    PortHolder holder(taken);
    server.WriteIni("", c.ini(taken));
    EXPECT_EQ(server.RunToExit(), 1);
    EXPECT_NE(server.output().find(std::string(c.door) +
                                   " could not be started (Errorcode: " + std::to_string(EADDRINUSE) +
                                   ")\nReason: port " + std::to_string(taken) + " is in use; set [" +
                                   c.section + "] Port in " + server.dir() + "koru3srv.ini\n"),
              std::string::npos)
        << server.output();
    // The chat port was bound but never listened: nobody was let in.
    EXPECT_EQ(server.output().find("Listening on"), std::string::npos) << server.output();
  }
}

TEST(ShutdownOrder, AHandshakeUnderWayWhenTheShutdownBeginsIsClosedUngreeted) {
  ServerProcess server;
  MakeTestCertificates(server.dir());
  const uint16_t tlsPort = FreeLoopbackPort();
  server.WriteIni("", TlsSection(tlsPort));
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient handshaking(tlsPort);  // a TCP connection that never sends its ClientHello
  TestClient chatting(server.port());
  ASSERT_TRUE(chatting.Login("chatting"));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(chatting.WaitFor(MsgDisconnect), (Message{MsgDisconnect, 0, ResShutdown, ""}));
  // Closed without a byte: no greeting, no farewell.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(handshaking.Receive(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.WaitExit(5s), 0);
}

TEST(ShutdownOrder, ASecondSignalDuringTheDrainEndsTheProcessAtOnce) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start()) << server.output();
  // A client that reads nothing holds the drain open until its deadline: its
  // echoes fill the kernel's buffers and wait in its queue, under the bound.
  TestClient stuck;
  ASSERT_TRUE(stuck.Connect(server.port(), "127.0.0.1", 4096));
  ASSERT_TRUE(stuck.Login("stuck"));
  stuck.Send(MsgJoinRoom, 0, "Hall");
  const std::string text(60000, 'x');
  for (int i = 0; i < 30; ++i) stuck.Send(MsgRoomText, 0, "Hall\x01" + text);
  usleep(500000);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.WaitForOutput("Shutting down"));
  usleep(500000);
  if (server.WaitExit(0ms) != -1) GTEST_SKIP() << "the kernel took every byte: nothing held the drain";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.WaitExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace koru::test
