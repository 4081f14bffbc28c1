// A disk that fills: the server runs with a file size limit that lets the user
// database hold a few records. Registrations answered done are in the file
// after a restart; the others got the failure answer ("full"), the server said
// so once and goes on, and a later login works.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

std::set<std::string> NicknamesInFile(const std::string& bytes) {
  std::set<std::string> names;
  for (std::size_t at = 0; at + kUserRecordSize <= bytes.size(); at += kUserRecordSize)
    names.insert(UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()) + at).Nickname());
  return names;
}

TEST(FullDisk, OnlyRegistrationsOnDiskAreDoneAndTheServerGoesOn) {
  ServerProcess server;
  // The log goes where no size limit applies; the user database may hold
  // six whole records and part of a seventh.
  server.WriteIni("Log file=/dev/null\r\n");
  server.WriteFile("koru3srv.udb", "");
  constexpr uint64_t kRoom = 6 * kUserRecordSize + 200;
  server.SetFileSizeLimit(kRoom);
  ASSERT_TRUE(server.Start()) << server.output();

  TestClient client(server.port());
  ASSERT_EQ(client.Next().code, MsgHello);
  std::set<std::string> done, refused;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "user" + std::to_string(i);
    client.Send(MsgAccount, SubRegister, Fields({name, "5", "", "", "", "0"}));
    const auto answer = client.WaitFor(MsgAccount);
    ASSERT_TRUE(answer.has_value()) << name;
    if (answer->result == ResOk) {
      done.insert(name);
    } else {
      EXPECT_EQ(*answer, (Message{MsgAccount, SubRegister, ResFull, ""})) << name;
      refused.insert(name);
    }
  }
  EXPECT_EQ(done.size(), 6u);
  EXPECT_EQ(refused.size(), 6u);
  // Said once, not once per record.
  EXPECT_EQ(server.output().find("WARNING: Could not write the userdatabase"),
            server.output().rfind("WARNING: Could not write the userdatabase"));
  EXPECT_NE(server.output().find("WARNING: Could not write the userdatabase (record 6: File too large)"),
            std::string::npos)
      << server.output();

  // Still up: a refused name is no registered user, a done one logs in.
  TestClient later(server.port());
  ASSERT_TRUE(later.Login("user11"));
  TestClient registered(server.port());
  ASSERT_TRUE(registered.Login(*done.begin(), "5"));
  later.Send(MsgLogin, 0, Fields({*done.rbegin(), "4"}));
  EXPECT_EQ(later.WaitFor(MsgLogin)->result, ResWrongPassword);
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  // Whole records only, and exactly the registrations answered done.
  const std::string file = server.ReadFile("koru3srv.udb");
  EXPECT_EQ(file.size(), done.size() * kUserRecordSize);
  EXPECT_EQ(NicknamesInFile(file), done);
  server.SetFileSizeLimit(0);
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_EQ(server.output().find("partial record"), std::string::npos);
  for (const std::string& name : done) {
    TestClient again(server.port());
    EXPECT_TRUE(again.Login(name, "5")) << name;
  }
}

}  // namespace
}  // namespace koru::test
