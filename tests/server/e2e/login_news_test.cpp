// The news of logins over TCP, with enough users online that it waits for
// the server's coalesced flush: every client is told of each login after its
// own, in order, of none before it, and gets its own answer before the news
// of the logins that follow; logins in flight together reach every client in
// one order, and a client that comes in meanwhile hears only of the later ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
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

// The nicknames of the user-list news a client gets, with its own login's
// answer as "=" where it comes: count messages, or until the answer with
// untilAnswer, or until none comes for a second with count 0 (at most max).
std::vector<std::string> HeardLogins(TestClient& client, std::size_t count, bool untilAnswer = false) {
  constexpr std::size_t kMax = 1000;
  std::vector<std::string> heard;
  while (heard.size() < (count > 0 ? count : kMax) &&
         !(untilAnswer && !heard.empty() && heard.back() == "=")) {
    const std::optional<Message> message = client.Receive(count > 0 || untilAnswer ? 5s : 1s);
    if (!message) {
      EXPECT_EQ(count, 0u) << "only " << heard.size() << " arrived";
      break;
    }
    if (message->code == MsgLogin) {
      EXPECT_EQ(message->result, ResOk);
      heard.push_back("=");
    } else {
      EXPECT_EQ(message->code, MsgUserList);
      EXPECT_EQ(message->sub, SubListed);
      heard.push_back(message->text.substr(0, message->text.find(kFieldSeparator)));
    }
  }
  return heard;
}

TEST(LoginNews, LoginsInFlightTogetherReachEveryoneInOneOrderAndALateComerOnlyTheLaterOnes) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nPacing=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  constexpr int kUsers = 200;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kUsers; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.port()));
    ASSERT_EQ(clients.back()->Next().code, MsgHello) << i;
  }
  // Every login is sent before any news is read; halfway, once the first
  // login has been answered, one more client comes in.
  TestClient late;
  std::vector<std::string> first;
  for (int i = 0; i < kUsers; ++i) {
    clients[i]->Send(MsgLogin, 0, "u" + std::to_string(i) + kFieldSeparator);
    if (i == kUsers / 2) {
      first = HeardLogins(*clients[0], kUsers + 1, true);
      ASSERT_TRUE(late.Connect(server.port()));
      ASSERT_EQ(late.Next().code, MsgHello);
    }
  }
  // Every client online hears of every login, its own answer right after its own news.
  std::vector<std::string> order;
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> heard = i == 0 ? first : std::vector<std::string>();
    for (std::string& more : HeardLogins(*clients[i], kUsers + 1 - heard.size()))
      heard.push_back(std::move(more));
    const auto answer = std::find(heard.begin(), heard.end(), "=");
    ASSERT_NE(answer, heard.end());
    ASSERT_NE(answer, heard.begin());
    EXPECT_EQ(*(answer - 1), "u" + std::to_string(i));
    heard.erase(answer);
    if (i == 0) order = heard;
    EXPECT_EQ(heard, order);
    EXPECT_TRUE(clients[i]->Quiet(i == kUsers - 1 ? 200ms : 1ms));
  }
  std::vector<std::string> everyone = order;
  std::sort(everyone.begin(), everyone.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kUsers; ++i) expected.push_back("u" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(everyone, expected);
  // The late client hears of the logins handled after it came in, in the same order.
  const std::vector<std::string> heard = HeardLogins(late, 0);
  ASSERT_LE(heard.size(), order.size());
  EXPECT_TRUE(
      std::equal(heard.begin(), heard.end(), order.end() - static_cast<std::ptrdiff_t>(heard.size())));
  EXPECT_LT(heard.size(), order.size());  // the first login was answered before it came in
}

}  // namespace
}  // namespace koru::test
