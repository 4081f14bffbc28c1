// Crash safety of the user database: the server is killed with SIGKILL at
// random moments while clients register, change their profiles and delete
// their registrations. After each kill the file holds whole records, every
// change the server acknowledged is in it, and the server starts again on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the file says about one nickname.
struct AccountState {
  bool registered = false;
  int32_t password = 0;
  std::string profile1, profile2, profile3;
  bool invisible = false;
  bool operator==(const AccountState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AccountState& a) {
  if (!a.registered) return out << "<not registered>";
  return out << "{digest " << a.password << ", '" << a.profile1 << "', " << a.profile2.size() << " and "
             << a.profile3.size() << " bytes, invisible " << a.invisible << "}";
}

// The used records of that nickname in the file (more than one is a fault).
std::vector<AccountState> InFile(const std::string& file, const std::string& nickname) {
  std::vector<AccountState> found;
  for (std::size_t at = 0; at + kUserRecordSize <= file.size(); at += kUserRecordSize) {
    const auto r = UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(file.data()) + at);
    if (r.IsFree() || r.Nickname() != nickname) continue;
    EXPECT_TRUE(r.Enabled());
    EXPECT_FALSE(r.ChatOP());
    found.push_back({true, r.PasswordDigest(), r.Profile1(), r.Profile2(), r.Profile3(), r.Invisible()});
  }
  return found;
}

// One client working on its own registration, one request at a time.
struct Worker {
  std::string nickname;
  AccountState acknowledged;            // as of the last reply seen
  std::optional<AccountState> pending;  // a request sent, its reply not seen
  uint8_t pendingSub = 0;
  std::unique_ptr<TestClient> client;
  int revision = 0;
  int acknowledgedChanges = 0;

  void Connect(uint16_t port) {
    client = std::make_unique<TestClient>(port);
    const std::string password = acknowledged.registered ? std::to_string(acknowledged.password) : "";
    ASSERT_TRUE(client->Login(nickname, password)) << nickname << " " << acknowledged;
  }

  void SendNext(std::mt19937& random) {
    AccountState next = acknowledged;
    ++revision;
    // Profiles of every length and most byte values, so that a torn or stale
    // record can't pass for the right one.
    const auto text = [&](std::size_t max) {
      std::string s = nickname + "/" + std::to_string(revision) + "/";
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, max - s.size())(random);
      for (std::size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(std::uniform_int_distribution<int>(2, 255)(random));
        if (c == kMessageEnd) c = 'x';
        s += c;
      }
      return s;
    };
    next.registered = true;
    next.password = static_cast<int32_t>(random());
    next.profile1 = text(80);
    next.profile2 = text(80);
    next.profile3 = text(255);
    next.invisible = random() % 2 == 1;
    const std::string flag = next.invisible ? "1" : "0";
    if (!acknowledged.registered) {
      pendingSub = SubRegister;
      client->Send(MsgAccount, SubRegister,
                   Fields({nickname, std::to_string(next.password), next.profile1, next.profile2,
                           next.profile3, flag}));
    } else if (random() % 4 == 0) {
      pendingSub = SubDeleteAccount;
      next = AccountState{};
      client->Send(MsgAccount, SubDeleteAccount, std::to_string(acknowledged.password));
    } else {
      pendingSub = SubChangeProfile;
      client->Send(MsgAccount, SubChangeProfile,
                   Fields({std::to_string(acknowledged.password), std::to_string(next.password),
                           next.profile1, next.profile2, next.profile3, flag}));
    }
    pending = next;
  }

  // Takes the reply of the pending request if it has come.
  bool TakeReply(std::chrono::milliseconds wait) {
    auto m = client->Receive(wait);
    if (!m) return false;
    if (m->code != MsgAccount) return true;  // the greeting's leftovers, user list lines
    EXPECT_EQ(*m, (Message{MsgAccount, pendingSub, ResOk, ""})) << nickname;
    if (m->result == ResOk && pending) {
      acknowledged = *pending;
      ++acknowledgedChanges;
    }
    pending.reset();
    return true;
  }
};

TEST(DatabaseCrashSafety, EveryAcknowledgedChangeSurvivesAKillAtARandomMoment) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ServerProcess server;
  server.WriteIni();
  std::vector<Worker> workers(4);
  for (std::size_t i = 0; i < workers.size(); ++i) workers[i].nickname = "crash" + std::to_string(i);

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.Start()) << server.output();
    for (auto& w : workers) {
      w.Connect(server.port());
      if (::testing::Test::HasFatalFailure()) return;
    }

    // Requests flow until the kill at a random moment, between 20 and 400 ms.
    const auto killAt =
        Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random));
    while (Clock::now() < killAt) {
      for (auto& w : workers) {
        if (!w.pending) w.SendNext(random);
        while (w.pending && w.TakeReply(std::chrono::milliseconds(0))) {
        }
      }
      workers[random() % workers.size()].TakeReply(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.Stop(SIGKILL), 128 + SIGKILL);
    // Replies that reached a client before the kill count as acknowledged.
    for (auto& w : workers) {
      for (int i = 0; i < 100 && w.pending && w.TakeReply(std::chrono::milliseconds(20)); ++i) {
      }
      w.client.reset();
    }

    const std::string file = server.ReadFile("KORU3SRV.UDB");
    ASSERT_EQ(file.size() % kUserRecordSize, 0u) << file.size();
    for (auto& w : workers) {
      const auto found = InFile(file, w.nickname);
      ASSERT_LE(found.size(), 1u) << w.nickname << " has two records";
      const AccountState state = found.empty() ? AccountState{} : found.front();
      if (w.pending && state == *w.pending) {
        w.acknowledged = state;  // done before the kill, its reply lost with it
      } else {
        EXPECT_EQ(state, w.acknowledged) << w.nickname;
        w.acknowledged = state;
      }
      w.pending.reset();
    }
  }
  int acknowledgedChanges = 0;
  for (const auto& w : workers) acknowledgedChanges += w.acknowledgedChanges;
  EXPECT_GT(acknowledgedChanges, 8);  // the kills did not all come before any work

  // The last file is the start of a server that runs.
  ASSERT_TRUE(server.Start()) << server.output();
  for (auto& w : workers) w.Connect(server.port());
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace koru::test
