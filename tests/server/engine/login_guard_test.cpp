// Online password guessing: failed logins per address and per nickname are
// answered later and later, a burst locks the pair out, and a right password
// from elsewhere is served at once. The clock is the harness's: the held
// answers are the times the fake connections were told to wait.
#include "login_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string LoginText(std::string_view nickname, std::string_view password) {
  return Fields({nickname, password});
}

double HoldOf(const Client& client) {
  return client.connection->holds.empty() ? 0 : client.connection->holds.back();
}

int CountLines(const RecordingLog& log, std::string_view part) {
  return static_cast<int>(std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

// The guesser reconnects for every guess and sends the next one as soon as the
// answer comes: after the first dozen failures its rate is below one a second.
TEST(LoginGuard, GuessesFromOneAddressSlowToBelowOneASecondWhileARightPasswordElsewhereLogsIn) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({Registered("Bob")});
  const OleDate start = h.clock.now;
  double guessingTime = 0;
  int guesses = 0;
  for (int i = 0; i < 22; ++i) {  // within the 15 minutes of the lock the 10th failure sets
    Client& guesser = h.Connect("10.0.0.9");
    guesser.Clear();  // the greeting
    h.Send(guesser, MsgLogin, 0, LoginText("Bob", std::to_string(i)));
    ASSERT_EQ(guesser.TakeAll(), (std::vector<Message>{{MsgLogin, 0, ResWrongPassword, ""}})) << i;
    const double hold = HoldOf(guesser);
    h.clock.AdvanceSeconds(hold + 0.01);
    h.Close(guesser);
    if (i >= 12) {
      guessingTime += hold + 0.01;
      ++guesses;
    }
  }
  EXPECT_LT(guesses / guessingTime, 1.0) << guesses << " guesses in " << guessingTime << " s";
  EXPECT_GT((h.clock.now - start) * 86400, 10 * 60.0);  // the last ten waited a minute each

  // The pair is locked: even the right password gets the wrong-password answer.
  Client& lockedOut = h.Connect("10.0.0.9");
  lockedOut.Clear();  // the greeting
  h.Send(lockedOut, MsgLogin, 0, LoginText("Bob", kAbc));
  EXPECT_EQ(lockedOut.TakeAll(), (std::vector<Message>{{MsgLogin, 0, ResWrongPassword, ""}}));
  EXPECT_EQ(CountLines(h.log, "Logins as Bob from 10.0.0.9 locked for 15 minutes"), 1);

  // Bob himself, from his own address, is neither locked nor held.
  Client& bob = h.Connect("10.0.0.20");
  bob.Clear();  // the greeting
  h.Send(bob, MsgLogin, 0, LoginText("Bob", kAbc));
  const auto answers = bob.TakeAll();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().code, MsgLogin);
  EXPECT_EQ(answers.back().result, ResOk);
  EXPECT_TRUE(bob.connection->holds.empty());
}

// Many connections at once gain nothing: the held answers of one address go
// one after another.
TEST(LoginGuard, ParallelGuessesFromOneAddressAreAnsweredOneAfterAnother) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({Registered("Bob"), Registered("Ann")});
  for (int i = 0; i < 6; ++i) {  // past the free failures
    Client& c = h.Connect("10.0.0.9");
    h.Send(c, MsgLogin, 0, LoginText(i % 2 ? "Bob" : "Ann", "1"));
  }
  std::vector<double> holds;
  for (int i = 0; i < 32; ++i) {
    Client& c = h.Connect("10.0.0.9");
    h.Send(c, MsgLogin, 0, LoginText(i % 2 ? "Bob" : "Ann", std::to_string(i)));
    holds.push_back(HoldOf(c));
  }
  EXPECT_TRUE(std::is_sorted(holds.begin(), holds.end()));
  EXPECT_GT(holds.back(), 32.0);  // 32 answers take longer than 32 seconds
}

TEST(LoginGuard, HoldsDoubleAfterTheFreeFailuresAndAreForgottenAfterAQuietTime) {
  LoginGuard guard;
  OleDate now = 46000.5;
  const double minute = kOleMinute;
  std::vector<double> holds;
  // Spaced a minute apart (so no answer waits for an earlier one), each on a
  // different nickname (so no pair locks).
  for (int i = 0; i < 9; ++i) {
    holds.push_back(guard.Failed(1, "nick" + std::to_string(i), now).HoldSeconds);
    now += minute;
  }
  EXPECT_EQ(holds, (std::vector<double>{0, 0, 0, 0, 0, 1, 2, 4, 8}));
  now += 16 * minute;  // quiet past the memory time
  EXPECT_EQ(guard.Failed(1, "again", now).HoldSeconds, 0);
}

TEST(LoginGuard, ABurstOnOnePairLocksItOnceForItsTime) {
  struct Case {
    int failures;
    bool locked;
  };
  for (const Case& c : {Case{kLockoutFailures - 1, false}, Case{kLockoutFailures, true}}) {
    LoginGuard guard;
    OleDate now = 46000.5;
    int lockLines = 0;
    for (int i = 0; i < c.failures; ++i) lockLines += guard.Failed(1, "Bob", now).LockedNow;
    EXPECT_EQ(guard.Locked(1, "BOB", now), c.locked) << c.failures;  // letter case is ignored
    EXPECT_FALSE(guard.Locked(2, "Bob", now));                       // another address is not
    EXPECT_EQ(lockLines, c.locked ? 1 : 0);
    if (!c.locked) continue;
    // Attempts during the lock neither log again nor prolong it.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(guard.Failed(1, "Bob", now).LockedNow);
    EXPECT_FALSE(guard.Locked(1, "Bob", now + (kLockoutMinutes + 0.1) * kOleMinute));
  }
}

}  // namespace
}  // namespace koru::test
