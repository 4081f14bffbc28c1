// Logins over TCP against a real user database file.
#include <gtest/gtest.h>

#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string RecordBytes(std::string_view nickname, int32_t digest, bool enabled, int32_t colour = 0) {
  UserRecord r;
  r.SetNickname(nickname);
  r.SetPasswordDigest(digest);
  r.SetColour(colour);
  r.SetEnabled(enabled);
  return std::string(reinterpret_cast<const char*>(r.bytes().data()), kUserRecordSize);
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    server.WriteIni("", "[Banners]\r\nUpdate interval=20\r\nhttp://b/1.png=http://b\r\n");
    // "abc" digests to -937220471.
    server.WriteFile("koru3srv.udb",
                     RecordBytes("Alice", -937220471, true, 0x00A0FF) + RecordBytes("Off", 0, false));
    ASSERT_TRUE(server.Start()) << server.output();
  }
  ServerProcess server;
};

TEST_F(Login, AGuestAndARenameAsASecondClientSeesThem) {
  TestClient watcher(server.port()), guest(server.port());
  ASSERT_TRUE(watcher.Login("watcher"));
  ASSERT_TRUE(guest.Login("guest"));
  EXPECT_EQ(watcher.Next(), (Message{MsgUserList, SubListed, 0, Fields({"guest", "000000", "0"})}));
  guest.Send(MsgLogin, 0, Fields({"renamed", ""}));
  EXPECT_EQ(watcher.Next(), (Message{MsgUserList, SubUnlisted, 0, "guest"}));
  EXPECT_EQ(watcher.Next(), (Message{MsgUserList, SubListed, 0, Fields({"renamed", "000000", "0"})}));
}

TEST_F(Login, ARegisteredUserNeedsTheDigestAndGetsItsColour) {
  TestClient c(server.port());
  c.Next();
  for (const char* wrong : {"", "-937220470", "abc"}) {
    c.Send(MsgLogin, 0, Fields({"alice", wrong}));
    EXPECT_EQ(c.Next(), (Message{MsgLogin, 0, ResWrongPassword, ""})) << wrong;
  }
  c.Send(MsgLogin, 0, Fields({"Off", "0"}));
  EXPECT_EQ(c.Next(), (Message{MsgLogin, 0, ResAccountDisabled, ""}));
  c.Send(MsgLogin, 0, Fields({"alice", "-937220471"}));
  EXPECT_EQ(c.WaitFor(MsgLogin), (Message{MsgLogin, 0, ResOk, "00A0FF"}));
  // The last login was written back at once.
  const std::string file = server.ReadFile("koru3srv.udb");
  ASSERT_EQ(file.size(), 2 * kUserRecordSize);
  EXPECT_GT(UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(file.data())).LastLogin(), 40000.0);
}

TEST_F(Login, HelloBeforeLoginAnswersInFullWithTheBanners) {
  TestClient c(server.port());
  c.Next();
  c.Send(MsgHello, 0);
  EXPECT_EQ(c.Next(), (Message{MsgServerInfo, InfoWelcome, 0, "My KORU Chat\x01"}));
  EXPECT_EQ(c.Next(), (Message{MsgServerInfo, InfoBanners, 0, "20:http://b/1.png=http://b\r\n"}));
  EXPECT_EQ(c.Next(), (Message{MsgServerInfo, InfoRooms, 0, ""}));
  EXPECT_EQ(c.Next(), (Message{MsgServerInfo, InfoUsers, 0, ""}));
}

}  // namespace
}  // namespace koru::test

namespace koru::test {
namespace {

// Password guessing over the real transport: after the free failures each
// wrong-password answer is held back longer, the guesser's connection waits
// for it, and a user from another address is answered at once meanwhile.
TEST_F(Login, WrongPasswordAnswersAreHeldBackWhileAnotherAddressIsServed) {
  TestClient guesser(server.port());
  ASSERT_EQ(guesser.Next().code, MsgHello);
  const auto start = std::chrono::steady_clock::now();
  std::string guesses;
  // The 6th is held 1 s, the 7th 2 s more; the 7th is handled (and held) as
  // the 6th's answer goes out, before Alice below logs in.
  for (int i = 0; i < 7; ++i)
    guesses +=
        std::string{static_cast<char>(MsgLogin), 0} + Fields({"Alice", std::to_string(i)}) + kMessageEnd;
  guesser.SendRaw(guesses);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(guesser.WaitFor(MsgLogin)->result, ResWrongPassword) << i;

  TestClient alice;
  ASSERT_TRUE(alice.Connect(server.port(), "127.0.0.2"));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(alice.Login("Alice", "-937220471"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // a generous bound for an innocent

  for (int i = 6; i < 7; ++i) {
    const auto answer = guesser.WaitFor(MsgLogin, std::nullopt, 10s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->result, ResWrongPassword) << i;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);  // held 1 + 2 s
}

}  // namespace
}  // namespace koru::test
