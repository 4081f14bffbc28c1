// The news of logins over TCP, with enough users online that it waits for
// the server's coalesced flush: every client is told of each login after its
// own, in order, of none before it, and gets its own answer before the news
// of the logins that follow.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

Message Listed(const std::string& nickname) {
  return Message{MsgUserList, SubListed, 0, Fields({nickname, "000000", "0"})};
}

TEST(LoginNews, EveryClientHearsOfTheLaterLoginsInOrderAndOfNoEarlierOne) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nPacing=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  constexpr int kUsers = 160;  // more than one turn's writes that make news wait
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kUsers; ++i) {
    const std::string nickname = "u" + std::to_string(i);
    clients.push_back(std::make_unique<TestClient>(server.port()));
    TestClient& client = *clients.back();
    ASSERT_EQ(client.Next().code, MsgHello) << i;
    client.Send(MsgLogin, 0, nickname + kFieldSeparator);
    // Its own news first, as everybody's, then its answer: nothing older.
    ASSERT_EQ(client.Next(), Listed(nickname)) << i;
    ASSERT_EQ(client.Next(), (Message{MsgLogin, 0, ResOk, ""})) << i;
  }
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    for (int later = i + 1; later < kUsers; ++later)
      ASSERT_EQ(clients[i]->Next(), Listed("u" + std::to_string(later)));
    EXPECT_TRUE(clients[i]->Quiet(50ms));
  }
}

}  // namespace
}  // namespace koru::test
