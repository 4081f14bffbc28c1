// koruchat's TLS against the real server: a reconnection to the same server
// resumes the session the server's ticket holds, without a new key exchange,
// and talks as the first connection did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "server_process.h"
#include "test_certificates.h"
#include "tls_link.h"

namespace koru::test {
namespace {

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void AwaitInput(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 100);
}

TEST(KoruchatTlsResume, AReconnectionResumesTheSessionOfTheLastConnection) {
  ServerProcess server;
  MakeTestCertificates(server.dir());
  const uint16_t tlsPort = FreeLoopbackPort();
  server.WriteIni("", "[TLS]\r\nPort=" + std::to_string(tlsPort) +
                          "\r\nBindTo=127.0.0.1\r\nCertificate=server.pem\r\nKey=server.key\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  std::string problem;
  const auto setup = chat::TlsSetup::Make(true, server.dir() + "/ca.pem", problem);
  ASSERT_TRUE(setup) << problem;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    const auto link = setup->Open(ConnectLoopback(tlsPort), "127.0.0.1");
    auto progress = chat::ServerLink::Progress::Waiting;
    for (int step = 0; step < 100 && progress == chat::ServerLink::Progress::Waiting; ++step) {
      progress = link->Handshake();
      if (progress == chat::ServerLink::Progress::Waiting) AwaitInput(link->fd());
    }
    ASSERT_EQ(progress, chat::ServerLink::Progress::Done) << link->Error();
    EXPECT_EQ(link->Resumed(), round > 0);
    // The greeting comes either way; the session's ticket comes before it.
    std::string greeting;
    for (int step = 0; step < 100 && greeting.empty(); ++step) {
      char buffer[4096];
      const auto received = link->Receive(buffer, sizeof buffer);
      ASSERT_FALSE(received.Lost) << received.Why;
      greeting.append(buffer, received.Size);
      if (greeting.empty() && !link->Buffered()) AwaitInput(link->fd());
    }
    EXPECT_FALSE(greeting.empty());
  }
}

}  // namespace
}  // namespace koru::test
