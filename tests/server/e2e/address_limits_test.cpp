// Admission per address at the door of the real server: the connections one
// address may hold open, how fast it may open new ones, and the IP list on the
// web door, all refused at accept with one log line per address and kind while
// a user from another address is served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

int CountOf(const std::string& text, std::string_view part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Opens the connections from one address and counts those greeted; the
// others must be closed by the server without a word.
struct Crowd {
  std::vector<std::unique_ptr<TestClient>> greeted;
  int refused = 0;
  void Open(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<TestClient>();
      ASSERT_TRUE(client->Connect(port));
      const auto greeting = client->Receive(2s);
      if (greeting && greeting->code == MsgHello)
        greeted.push_back(std::move(client));
      else if (client->ClosedByServer(2s))
        ++refused;
    }
  }
};

TEST(AddressLimits, ConnectionsBeyondThePerAddressLimitAreRefusedWhileAnotherAddressIsServed) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nConnections per address=32\r\nConnection rate per address=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  Crowd crowd;
  crowd.Open(server.port(), 40);
  EXPECT_EQ(crowd.greeted.size(), 32u);
  EXPECT_EQ(crowd.refused, 8);

  TestClient other;
  ASSERT_TRUE(other.Connect(server.port(), "127.0.0.2"));
  EXPECT_TRUE(other.Login("other"));
  // One line for the eight refusals.
  ASSERT_TRUE(server.WaitForLog("127.0.0.1 - limit of 32 connections per address reached"));
  EXPECT_EQ(CountOf(server.LogText(), "connections per address reached"), 1);

  // A closed connection gives its place back.
  crowd.greeted.back()->Close();
  crowd.greeted.pop_back();
  bool servedAgain = false;
  for (int i = 0; i < 20 && !servedAgain; ++i) {
    TestClient again;
    ASSERT_TRUE(again.Connect(server.port()));
    const auto greeting = again.Receive(1s);
    servedAgain = greeting && greeting->code == MsgHello;
  }
  EXPECT_TRUE(servedAgain);
}

TEST(AddressLimits, NewConnectionsFasterThanTheRateAreRefusedAfterTheBurst) {
  ServerProcess server;
  server.WriteIni("",
                  "[Limits]\r\nConnections per address=0\r\nConnection rate per address=1\r\n"
                  "Connection burst per address=5\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  Crowd crowd;
  crowd.Open(server.port(), 12);  // well within a second or two: at most one more token
  EXPECT_GE(crowd.greeted.size(), 5u);
  EXPECT_LE(crowd.greeted.size(), 7u);
  EXPECT_EQ(crowd.greeted.size() + crowd.refused, 12u);

  TestClient other;
  ASSERT_TRUE(other.Connect(server.port(), "127.0.0.2"));
  EXPECT_TRUE(other.Login("other"));
  ASSERT_TRUE(server.WaitForLog("127.0.0.1 - connection rate limit of 1 a second per address exceeded"));
  EXPECT_EQ(CountOf(server.LogText(), "connection rate limit"), 1);
}

// Everything the server sends before it closes, or what came within the time.
std::string ReadToClose(int fd, std::chrono::milliseconds timeout) {
  std::string all;
  char chunk[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

TEST(AddressLimits, TheWebDoorRefusesADeniedAddressBeforeReadingItsRequest) {
  ServerProcess server;
  const uint16_t webPort = FreeLoopbackPort();
  server.WriteIni("", "[Users]\r\nIPList=D127.0.0.5\r\n[Web]\r\nPort=" + std::to_string(webPort) + "\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* from;
    bool served;
  };
  for (const Case& c : {Case{"127.0.0.5", false}, Case{"127.0.0.5", false}, Case{"127.0.0.1", true}}) {
    TestClient client;
    ASSERT_TRUE(client.Connect(webPort, c.from));
    client.SendRaw(request);
    const std::string answer = ReadToClose(client.fd(), 5s);
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.served) << c.from << ": " << answer.substr(0, 40);
    if (!c.served) {
      EXPECT_TRUE(answer.empty()) << c.from;
    }
  }
  ASSERT_TRUE(server.WaitForLog("Refused connection from 127.0.0.5 - address denied by the IP list"));
  EXPECT_EQ(CountOf(server.LogText(), "address denied by the IP list"), 1);
}

}  // namespace
}  // namespace koru::test
