// The log under a flood of failed logins from many connections: the routine
// lines of one address are rate-limited with a summary of what was left out,
// every refused password is written, the log stays bounded, and a ban made
// after the flood is still written.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>

#include "log_rate_limit.h"
#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string RecordBytes(const UserRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.bytes().data()), kUserRecordSize);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LogFlood, FailedLoginsFromManyConnectionsLeaveABoundedLogThatStillTellsTheBan) {
  ServerProcess server;
  server.WriteIni();
  server.WriteFile("koru3srv.udb", RecordBytes(Registered("Alice")) + RecordBytes(ChatOperator("Boss")));
  ASSERT_TRUE(server.Start()) << server.output();

  constexpr int kFlood = 300;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    TestClient guesser;
    ASSERT_TRUE(guesser.Connect(server.port()));
    ASSERT_EQ(guesser.Next().code, MsgHello);
    guesser.Send(MsgLogin, 0, Fields({"alice", std::to_string(i)}));
  }
  // Every refused password is a security event: each is written.
  ASSERT_TRUE(server.WaitForLog("Password is wrong (alice)", kFlood, 30s));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

  TestClient victim, boss;
  ASSERT_TRUE(victim.Connect(server.port(), "127.0.0.2"));
  ASSERT_TRUE(victim.Login("victim"));
  ASSERT_TRUE(boss.Connect(server.port(), "127.0.0.3"));
  ASSERT_TRUE(boss.Login("Boss", "0"));
  boss.Send(MsgKickUser, 0, Fields({"victim", "10"}));
  ASSERT_TRUE(boss.WaitFor(MsgKickUser).has_value());
  EXPECT_EQ(server.Stop(SIGTERM), 0);  // the last summaries are written before the end

  const std::string log = server.LogText();
  EXPECT_EQ(Count(log, "Password is wrong (alice)"), kFlood);
  EXPECT_NE(log.find("Boss banned 127.0.0.2 (victim) from the server for 10 minutes"), std::string::npos);

  // The routine lines of the flooding address: a few a window, and the rest
  // counted in summaries, so that written and left out add up to the flood.
  const int windows = static_cast<int>(seconds / LogRateLimit::kWindowSeconds) + 2;
  const int bound = windows * static_cast<int>(LogRateLimit::kLinesPerWindow);
  for (const auto& [line, kind] :
       {std::pair{"Incoming user connection from 127.0.0.1 ", "incoming user connections"},
        std::pair{"127.0.0.1 wants to log in as alice", "login requests"},
        std::pair{"Closed user connection for 127.0.0.1 ", "closed user connections"}}) {
    SCOPED_TRACE(kind);
    const int written = Count(log, line);
    EXPECT_LE(written, bound);
    const std::regex summary(std::string("(\\d+) similar lines suppressed \\(") + kind +
                             " from 127\\.0\\.0\\.1 within 10 seconds\\)");
    int suppressed = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
      suppressed += std::stoi((*it)[1]);
    EXPECT_GT(suppressed, 0);
    EXPECT_EQ(written + suppressed, kFlood);
  }
  // Four lines a connection unlimited would be well over 100 bytes each time.
  EXPECT_LT(log.size(), static_cast<std::size_t>(kFlood) * 120) << "bounded";
}

}  // namespace
}  // namespace koru::test
