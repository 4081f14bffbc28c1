// Accounts and the server operator's kick over TCP: the bytes the real server
// writes to its user database, and a temporary ban refusing a reconnect.
#include <gtest/gtest.h>

#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

constexpr std::string_view kAbc = "-937220471";  // digest of the password "abc"

std::string Bytes(const UserRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.bytes().data()), kUserRecordSize);
}

UserRecord Operator() {
  UserRecord r;
  r.SetNickname("Op");
  r.SetPasswordDigest(-937220471);
  r.SetEnabled(true);
  r.SetChatOP(true);
  r.SetRegisteredSince(45000.5);
  return r;
}

UserRecord SlotOf(const std::string& file, std::size_t slot) {
  return UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(file.data()) + slot * kUserRecordSize);
}

class AccountsOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    server.WriteIni();
    server.WriteFile("koru3srv.udb", Bytes(Operator()));
    ASSERT_TRUE(server.Start()) << server.output();
  }
  ServerProcess server;
};

TEST_F(AccountsOverTcp, RegistrationChangeAndDeletionWriteTheirSlotInTheFile) {
  TestClient alice(server.port());
  ASSERT_TRUE(alice.Login("alice"));
  alice.Send(MsgColour, 0, "c0FFee");
  alice.Send(MsgAccount, SubRegister, Fields({"alice", kAbc, "one", "two", "three", "0"}));
  EXPECT_EQ(alice.WaitFor(MsgAccount), (Message{MsgAccount, SubRegister, ResOk, ""}));

  std::string file = server.ReadFile("koru3srv.udb");
  ASSERT_EQ(file.size(), 2 * kUserRecordSize);
  EXPECT_EQ(file.substr(0, kUserRecordSize), Bytes(Operator()));
  const double registeredAt = SlotOf(file, 1).RegisteredSince();
  EXPECT_GT(registeredAt, 40000.0);  // a date of this century
  UserRecord expected;
  expected.SetNickname("alice");
  expected.SetPasswordDigest(-937220471);
  expected.SetProfile1("one");
  expected.SetProfile2("two");
  expected.SetProfile3("three");
  expected.SetColour(0xC0FFEE);
  expected.SetRegisteredSince(registeredAt);
  expected.SetLastLogin(registeredAt);  // registered under the own nickname
  expected.SetEnabled(true);
  EXPECT_EQ(file.substr(kUserRecordSize), Bytes(expected));

  alice.Send(MsgAccount, SubChangeProfile, Fields({kAbc, "77", "uno", "", "a longer third text", "1"}));
  EXPECT_EQ(alice.Next(), (Message{MsgAccount, SubChangeProfile, ResOk, ""}));
  expected.SetPasswordDigest(77);
  expected.SetProfile1("uno");
  expected.SetProfile2("");
  expected.SetProfile3("a longer third text");
  expected.SetInvisible(true);
  file = server.ReadFile("koru3srv.udb");
  EXPECT_EQ(file.substr(kUserRecordSize), Bytes(expected));

  alice.Send(MsgAccount, SubDeleteAccount, Fields({"77", "", "", "", "", ""}));
  EXPECT_EQ(alice.Next(), (Message{MsgAccount, SubDeleteAccount, ResOk, ""}));
  std::string freed = Bytes(expected);
  freed[0] = '\0';  // the freed slot keeps every byte but its length byte
  file = server.ReadFile("koru3srv.udb");
  EXPECT_EQ(file, Bytes(Operator()) + freed);

  // A connection that has not logged in registers; the freed slot is reused.
  TestClient other(server.port());
  other.Next();
  other.Send(MsgAccount, SubRegister, Fields({"bo", "", "p", "", "", ""}));
  EXPECT_EQ(other.Next(), (Message{MsgAccount, SubRegister, ResOk, ""}));
  file = server.ReadFile("koru3srv.udb");
  ASSERT_EQ(file.size(), 2 * kUserRecordSize);
  UserRecord bo;
  bo.SetNickname("bo");
  bo.SetProfile1("p");
  bo.SetRegisteredSince(SlotOf(file, 1).RegisteredSince());
  bo.SetEnabled(true);
  EXPECT_GE(bo.RegisteredSince(), registeredAt);
  EXPECT_EQ(file.substr(kUserRecordSize), Bytes(bo));
}

TEST_F(AccountsOverTcp, KickUserWithATenMinuteBanRefusesTheReconnect) {
  TestClient op(server.port()), bob(server.port()), carl(server.port());
  ASSERT_TRUE(op.Login("op", kAbc));
  ASSERT_TRUE(carl.Login("carl"));
  ASSERT_TRUE(bob.Login("bob"));

  // Without a ban the kicked user may come back at once.
  op.Send(MsgKickUser, 0, "carl");
  EXPECT_EQ(carl.WaitFor(MsgDisconnect), (Message{MsgDisconnect, 0, ResKicked, "op"}));
  EXPECT_TRUE(carl.ClosedByServer());
  EXPECT_EQ(op.WaitFor(MsgKickUser), (Message{MsgKickUser, 0, ResOk, "carl"}));
  EXPECT_EQ(op.WaitFor(MsgUserList, SubUnlisted), (Message{MsgUserList, SubUnlisted, ResOk, "carl"}));
  {
    TestClient again(server.port());
    EXPECT_EQ(again.Next(), (Message{MsgHello, 0, ResOk, "3.263"}));
  }

  bob.Send(MsgJoinRoom, 0, "Hall");
  ASSERT_TRUE(bob.WaitFor(MsgJoinRoom));
  op.Send(MsgKickUser, 0,
          "bob\x01"
          "10");
  EXPECT_EQ(bob.WaitFor(MsgRoomEvent, EvtKickedOut),
            RoomEvent(EvtKickedOut, 0, "Hall", "op", "000000", "bob"));
  EXPECT_EQ(bob.Next(), (Message{MsgDisconnect, 0, ResKicked, "op"}));
  EXPECT_TRUE(bob.ClosedByServer());
  EXPECT_EQ(op.WaitFor(MsgKickUser), (Message{MsgKickUser, 0, ResOk, "bob"}));
  EXPECT_EQ(op.WaitFor(MsgUserList, SubUnlisted), (Message{MsgUserList, SubUnlisted, ResOk, "bob"}));

  // The address of the kicked user, 127.0.0.1 like every client here, is refused.
  TestClient refused(server.port());
  EXPECT_EQ(refused.Next(), (Message{MsgDisconnect, 0, ResTempBanned, ""}));
  EXPECT_TRUE(refused.ClosedByServer());

  // Connections made before the ban stay.
  op.Send(MsgWhois, 0, "op");
  EXPECT_EQ(op.WaitFor(MsgWhois).value_or(Message{}).result, ResOk);
}

}  // namespace
}  // namespace koru::test
