// The limiter of routine log lines, with the time given: what each line of a
// sequence gets, and the summaries that come out of it.
#include "log_rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace koru::test {
namespace {

constexpr uint32_t kA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kB = 0x0A000002;  // 10.0.0.2

struct Burst {
  LogKind kind;
  uint32_t address;
  int64_t at;
  int lines;
  int admitted;                   // of those lines
  std::vector<std::string> said;  // summaries emitted on the way
};

TEST(LogRateLimit, EachKindAndAddressGetsItsLinesPerWindowAndASummary) {
  const int n = static_cast<int>(LogRateLimit::kLinesPerWindow);
  const int64_t w = LogRateLimit::kWindowSeconds;
  const std::string a =
      " similar lines suppressed (incoming user connections from 10.0.0.1 within 10 seconds)";
  const Burst bursts[] = {
      {LogKind::Connected, kA, 100, n + 5, n, {}},
      {LogKind::Connected, kB, 100, n, n, {}},                  // another address: its own window
      {LogKind::Closed, kA, 101, 3, 3, {}},                     // another kind: its own window
      {LogKind::Connected, kA, 100 + w - 1, 2, 0, {}},          // the window still runs
      {LogKind::Connected, kA, 100 + w, 1, 1, {"7" + a}},       // over: the summary, then the line
      {LogKind::Connected, kA, 100 + w + 1, n - 1, n - 1, {}},  // the new window's lines
      {LogKind::Connected, kA, 100 + 3 * w, 1, 1, {}},          // nothing left out: no summary
  };
  LogRateLimit limit;
  for (const Burst& burst : bursts) {
    std::vector<std::string> said;
    int admitted = 0;
    for (int i = 0; i < burst.lines; ++i)
      admitted +=
          limit.Admit(burst.kind, burst.address, burst.at, [&](const std::string& s) { said.push_back(s); });
    EXPECT_EQ(admitted, burst.admitted) << burst.at;
    EXPECT_EQ(said, burst.said) << burst.at;
  }
}

// The sweep reports the windows that are over, once, and frees them; with
// everything it reports the running ones too.
TEST(LogRateLimit, TheSweepSaysWhatWasLeftOutWhenNoLineFollows) {
  LogRateLimit limit;
  const auto none = [](const std::string&) {};
  const int n = static_cast<int>(LogRateLimit::kLinesPerWindow);
  for (int i = 0; i < n + 4; ++i) limit.Admit(LogKind::LoginAsked, kA, 0, none);
  for (int i = 0; i < n + 2; ++i) limit.Admit(LogKind::NicknameRefused, kB, 5, none);
  std::vector<std::string> said;
  const auto collect = [&](const std::string& s) { said.push_back(s); };
  limit.Sweep(LogRateLimit::kWindowSeconds, false, collect);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "4 similar lines suppressed (login requests from 10.0.0.1 within 10 seconds)");
  limit.Sweep(LogRateLimit::kWindowSeconds + 1, false, collect);
  EXPECT_EQ(said.size(), 1u) << "said once";
  limit.Sweep(6, true, collect);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1],
            "2 similar lines suppressed (invalid or used nicknames from 10.0.0.2 within 10 seconds)");
}

// Far more addresses than the table holds: the ones without room share one
// entry per kind, so the lines written a window stay bounded whatever the
// number of addresses, and what is left out is still counted.
TEST(LogRateLimit, ManyAddressesShareOneBoundedEntry) {
  LogRateLimit limit;
  const uint32_t addresses = 20 * LogRateLimit::kEntries;
  uint64_t admitted = 0;
  uint64_t summarised = 0;
  const auto count = [&](const std::string& s) { summarised += std::stoull(s); };
  for (uint32_t i = 0; i < addresses; ++i)
    for (int line = 0; line < 2; ++line)
      admitted += limit.Admit(LogKind::Connected, 0x0B000000 + i, 7, count);
  EXPECT_LE(admitted, 2 * LogRateLimit::kEntries + LogRateLimit::kLinesPerWindow);
  bool sharedSaid = false;
  limit.Sweep(7, true, [&](const std::string& s) {
    count(s);
    sharedSaid = sharedSaid || s.find("from several addresses") != std::string::npos;
  });
  EXPECT_EQ(admitted + summarised, 2ull * addresses);
  EXPECT_TRUE(sharedSaid);
}

}  // namespace
}  // namespace koru::test
