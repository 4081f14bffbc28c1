// Descriptor exhaustion: a server started with a low descriptor limit (hard
// as well, so that it can't raise it) refuses or queues what it can't take,
// neither spins nor crashes, and serves again as soon as connections close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

int OpenDescriptors(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

// User and system CPU time of the process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 to 13
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

TEST(DescriptorExhaustion, ConnectionsBeyondTheLimitWaitAndAreServedOnceOthersClose) {
  constexpr unsigned kLimit = 40;
  ServerProcess server;
  server.WriteIni();
  server.SetDescriptorLimit(kLimit);
  ASSERT_TRUE(server.Start()) << server.output();
  {
    TestClient first(server.port());  // once through admission, log and clean-up
    ASSERT_TRUE(first.Login("first"));
  }
  for (int i = 0; i < 100 && server.LogText().find("(first)") == std::string::npos; ++i) usleep(50000);
  const int idle = OpenDescriptors(server.pid());
  ASSERT_LT(idle, static_cast<int>(kLimit) - 5);

  // Connect until the server greets no more: every connection it accepted got
  // its greeting, the others wait in the listen queue.
  std::vector<std::unique_ptr<TestClient>> greeted, waiting;
  for (int i = 0; i < 80 && waiting.size() < 5; ++i) {
    auto client = std::make_unique<TestClient>();
    ASSERT_TRUE(client->Connect(server.port())) << server.output();
    const auto greeting = client->Receive(greeted.size() + idle + 2 < kLimit ? 5s : 500ms);
    if (greeting) {
      EXPECT_EQ(*greeting, (Message{MsgHello, 0, 0, "3.263"}));
      greeted.push_back(std::move(client));
    } else {
      waiting.push_back(std::move(client));
    }
  }
  ASSERT_EQ(waiting.size(), 5u);
  EXPECT_GE(greeted.size() + idle + 3, kLimit);  // no more than a few descriptors held back
  EXPECT_TRUE(server.WaitForOutput("An error occured while accepting a connection (Code 24).\n"))
      << server.output();

  // Out of descriptors, the server does not spin on the failing accept, and
  // still serves the clients it has.
  const long before = CpuTicks(server.pid());
  usleep(2000000);
  const long used = CpuTicks(server.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in two idle seconds";
  greeted.front()->Send(MsgHello, 0);
  EXPECT_TRUE(greeted.front()->WaitFor(MsgServerInfo, InfoUsers));

  // Closing connections lets the waiting ones in, in order, with their greeting.
  for (int i = 0; i < 8; ++i) greeted.pop_back();
  for (auto& client : waiting) EXPECT_EQ(client->Next(5s), (Message{MsgHello, 0, 0, "3.263"}));
  waiting.front()->Send(MsgLogin, 0, "late\x01");
  EXPECT_EQ(waiting.front()->WaitFor(MsgLogin), (Message{MsgLogin, 0, ResOk, ""}));
  waiting.front()->Send(MsgWhois, 0, "late");
  EXPECT_EQ(waiting.front()->WaitFor(MsgWhois)->result, ResOk);

  // Everyone leaves: the descriptors come back, and the server ends cleanly.
  greeted.clear();
  waiting.clear();
  for (int i = 0; i < 100 && OpenDescriptors(server.pid()) > idle; ++i) usleep(50000);
  EXPECT_EQ(OpenDescriptors(server.pid()), idle);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.output();
}

}  // namespace
}  // namespace koru::test
