// A node killed (SIGKILL) at random moments while its users register and
// change their passwords, and started again at once: every change it
// acknowledged holds afterwards. On a node the cluster's log decides what
// was accepted: a change logged before the kill whose answer the kill took
// is carried out at the restart, so a user's password is then the
// acknowledged one or the one on its way, never an older one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
  std::string nickname;
  std::optional<int32_t> acknowledged;  // the password's digest; nothing: not registered
  std::optional<int32_t> pending;       // sent, its answer not seen
  std::unique_ptr<TestClient> client;

  void Send(std::mt19937& random) {
    pending = static_cast<int32_t>(random() % 1000000000);
    const std::string next = std::to_string(*pending);
    if (!acknowledged) {
      client->Send(MsgAccount, SubRegister, Fields({nickname, next, "", "", "", "0"}));
    } else {
      client->Send(MsgAccount, SubChangeProfile,
                   Fields({std::to_string(*acknowledged), next, "", "", "", "0"}));
    }
  }
  void TakeAnswers(std::chrono::milliseconds wait) {
    while (const auto m = client->Receive(wait)) {
      wait = std::chrono::milliseconds(0);
      if (m->code != MsgAccount) continue;
      EXPECT_EQ(m->result, ResOk) << nickname;
      if (m->result == ResOk) acknowledged = pending;
      pending.reset();
    }
  }
  // After the restart: in with the acknowledged password, or else with the
  // one that was on its way (carried out from the log).
  bool LogIn(uint16_t port) {
    std::vector<std::optional<int32_t>> tries = {acknowledged};
    if (pending) tries.push_back(pending);
    for (const auto& password : tries) {
      client = Connect(port, 2);
      if (client->Login(nickname, password ? std::to_string(*password) : "")) {
        acknowledged = password;
        pending.reset();
        return true;
      }
    }
    return false;
  }
};

// The password digest of the nickname's record in the users file; nothing when none.
std::optional<int32_t> InFile(const std::string& file, const std::string& nickname) {
  for (std::size_t at = 0; at + kUserRecordSize <= file.size(); at += kUserRecordSize) {
    const auto r = UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(file.data()) + at);
    if (!r.IsFree() && r.Nickname() == nickname) return r.PasswordDigest();
  }
  return std::nullopt;
}

TEST(ClusterCrash, EveryAcknowledgedChangeHoldsAfterAKillAndARestartAtOnce) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Cluster cluster(1);
  ServerProcess& node = *cluster.nodes[0];
  std::vector<Worker> workers(4);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers[i].nickname = "crash" + std::to_string(i);
    workers[i].client = Connect(node.port(), 2);
    ASSERT_TRUE(workers[i].client->Login(workers[i].nickname));
  }
  int acknowledged = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto killAt =
        Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(random));
    while (Clock::now() < killAt) {
      for (auto& w : workers) {
        if (!w.pending) w.Send(random);
        const bool had = w.acknowledged.has_value();
        w.TakeAnswers(std::chrono::milliseconds(1));
        acknowledged += !had && w.acknowledged;
      }
    }
    ASSERT_EQ(node.Stop(SIGKILL), 128 + SIGKILL);
    for (auto& w : workers) w.TakeAnswers(std::chrono::milliseconds(20));  // answers already on their way
    ASSERT_TRUE(node.Start()) << node.output();
    for (auto& w : workers) ASSERT_TRUE(w.LogIn(node.port())) << w.nickname;
    // The logins came after everything the log held: the file holds it too.
    const std::string file = node.ReadFile("KORU3SRV.UDB");
    for (const auto& w : workers) EXPECT_EQ(InFile(file, w.nickname), w.acknowledged) << w.nickname;
  }
  EXPECT_GT(acknowledged, 0);  // the kills did not all come before any work
}

}  // namespace
}  // namespace koru::test
