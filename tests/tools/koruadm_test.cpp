// koruadm: a table of command lines against a small user database, each with
// its exit code, its output and what the file holds afterwards; the lock the
// server and korumgr share; a failed save that leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin_command.h"
#include "locked_file.h"
#include "support/temp_folder.h"
#include "tools.h"
#include "user_database.h"
#include "user_record.h"

namespace koru::test {
namespace {

// Digest 7 by default, so Summary shows ":7" for every record a command leaves alone; the nickname
// bytes are stored exactly as given.
UserRecord User(const std::string& ansiName, bool enabled, bool chatOP, int32_t digest = 7) {
  UserRecord r;
  r.SetNickname(ansiName);
  r.SetEnabled(enabled);
  r.SetChatOP(chatOP);
  r.SetPasswordDigest(digest);
  r.SetRegisteredSince(45657.5);
  return r;
}

// The records are written back to back, each kUserRecordSize bytes, with nothing else in the file.
std::string Bytes(const std::vector<UserRecord>& records) {
  std::string bytes;
  for (const auto& r : records)
    bytes.append(reinterpret_cast<const char*>(r.bytes().data()), kUserRecordSize);
  return bytes;
}

// "Name:enabled:chatop:digest" for every record, in file order.
std::string Summary(const std::string& path) {
  UserDatabase db;
  // A failed read shows as "<unreadable>", so the expected text cannot match by accident.
  if (db.ReadSnapshot(path) != UserDatabase::OpenResult::Opened) return "<unreadable>";
  std::string text;
  for (const auto& r : db.Records())
    text += r->Nickname() + ":" + (r->Enabled() ? "e" : "d") + ":" + (r->ChatOP() ? "op" : "-") + ":" +
            std::to_string(r->PasswordDigest()) + " ";
  return text;
}

// The exit code and everything the command wrote to its two streams.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command in-process; the callback stands for reading a password, and nullopt means none
// was read.
Outcome RunCommand(const std::vector<std::string>& args, const std::string& path,
                   std::optional<std::string> password = std::nullopt) {
  std::ostringstream out, err;
  const int code = RunAdminCommand(args, path, {out, err, [password] { return password; }});
  return {code, out.str(), err.str()};
}

class Koruadm : public ::testing::Test {
 protected:
  // Also called by the table test before each case, because cases change the file.
  void SetUp() override {
    // Bob has an accented letter (Windows-1252 0xE9 in the file).
    folder.Write("koru3srv.udb", Bytes({User("Alice", true, false), User("Bob\xE9", true, true),
                                        User("carol", false, false), User("Alina", true, false)}));
  }
  std::string Path() const { return folder.Path("koru3srv.udb"); }
  TempFolder folder;
};

// The Summary of the file exactly as SetUp writes it.
const char* const kBefore = "Alice:e:-:7 Bob\xE9:e:op:7 carol:d:-:7 Alina:e:-:7 ";

struct Case {
  std::vector<std::string> args;
  std::optional<std::string> password;
  int code;
  std::string outContains;  // empty: no check
  std::string errContains;
  std::string after;  // the database afterwards
};

TEST_F(Koruadm, TableOfCommands) {
  // The command line gives "sékret" in UTF-8, so a matching digest shows it was converted to
  // Windows-1252 before hashing.
  const std::string digestOfSecret = std::to_string(TextDigest("s\xE9kret"));
  const Case cases[] = {
      // listing and searching
      {{"list"}, {}, kAdminOk, "Alice", "4 of 4 registered users", kBefore},
      {{"search", "ALI"}, {}, kAdminOk, "Alina", "2 of 4 registered users", kBefore},
      {{"search", "bobé"}, {}, kAdminOk, "Bobé", "1 of 4", kBefore},
      {{"search", "zed"}, {}, kAdminNoSuchUser, "", "0 of 4", kBefore},
      {{"show", "carol"}, {}, kAdminOk, "Enabled:         no", "", kBefore},
      {{"show", "nobody"}, {}, kAdminNoSuchUser, "", "no registered user nobody", kBefore},
      // changes, nicknames in any letter case, UTF-8 on the command line
      {{"disable", "alice"},
       {},
       kAdminOk,
       "Alice is disabled",
       "",
       "Alice:d:-:7 Bob\xE9:e:op:7 carol:d:-:7 Alina:e:-:7 "},
      {{"enable", "CAROL"},
       {},
       kAdminOk,
       "carol is enabled",
       "",
       "Alice:e:-:7 Bob\xE9:e:op:7 carol:e:-:7 Alina:e:-:7 "},
      {{"grant", "Alina"},
       {},
       kAdminOk,
       "Alina is a ChatOP",
       "",
       "Alice:e:-:7 Bob\xE9:e:op:7 carol:d:-:7 Alina:e:op:7 "},
      {{"revoke", "BOBÉ"},
       {},
       kAdminOk,
       "Bobé is no ChatOP",
       "",
       "Alice:e:-:7 Bob\xE9:e:-:7 carol:d:-:7 Alina:e:-:7 "},
      {{"passwd", "Alice"},
       "sékret",
       kAdminOk,
       "password of Alice set",
       "",
       "Alice:e:-:" + digestOfSecret + " Bob\xE9:e:op:7 carol:d:-:7 Alina:e:-:7 "},
      {{"delete", "carol"}, {}, kAdminOk, "carol deleted", "", "Alice:e:-:7 Bob\xE9:e:op:7 Alina:e:-:7 "},
      // refusals: nothing changes
      {{"delete", "nobody"}, {}, kAdminNoSuchUser, "", "no registered user nobody", kBefore},
      {{"passwd", "Alice"}, std::nullopt, kAdminUsage, "", "no password read", kBefore},
      {{"passwd", "Alice"}, "\xE2\x82\xAC\xE2\x98\x83", kAdminUsage, "", "Windows-1252", kBefore},  // snowman
      {{"grant", "名前"}, {}, kAdminNoSuchUser, "", "can't hold", kBefore},
      {{}, {}, kAdminUsage, "", "no command", kBefore},
      {{"frobnicate"}, {}, kAdminUsage, "", "unknown command frobnicate", kBefore},
      {{"enable"}, {}, kAdminUsage, "", "enable takes one nickname", kBefore},
      {{"list", "x"}, {}, kAdminUsage, "", "list takes no argument", kBefore},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE("koruadm " + line);
    // The fixture ran SetUp once for the whole test; calling it again restores the file for this
    // case.
    SetUp();
    const Outcome run = RunCommand(c.args, Path(), c.password);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (!c.outContains.empty()) {
      EXPECT_NE(run.out.find(c.outContains), std::string::npos) << run.out;
    }
    if (!c.errContains.empty()) {
      EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
    }
    // Checked after every case, so each refusal also proves that the file was left untouched.
    EXPECT_EQ(Summary(Path()), c.after);
  }
}

TEST_F(Koruadm, ChangesWaitForTheLockButListingReadsASnapshot) {
  // Holding the lock here makes koruadm see the file as in use.
  LockedFile server;  // what koru3srv or korumgr hold while they run
  ASSERT_TRUE(server.Open(Path()));
  // A change refuses at once with kAdminInUse instead of blocking.
  const Outcome change = RunCommand({"disable", "Alice"}, Path());
  EXPECT_EQ(change.code, kAdminInUse);
  EXPECT_NE(change.err.find("in use by koru3srv or korumgr"), std::string::npos) << change.err;
  // Listing still succeeds from a snapshot and says so on the error stream.
  const Outcome list = RunCommand({"list"}, Path());
  EXPECT_EQ(list.code, kAdminOk);
  EXPECT_NE(list.err.find("snapshot"), std::string::npos) << list.err;
  EXPECT_NE(list.out.find("carol"), std::string::npos);
  server.Close();
  EXPECT_EQ(Summary(Path()), kBefore);
  // Once the lock is released, the same change goes through.
  EXPECT_EQ(RunCommand({"disable", "Alice"}, Path()).code, kAdminOk);
}

// The command must release its lock when it ends, or the server could not open the file.
TEST_F(Koruadm, AfterACommandTheServerCanTakeTheLock) {
  ASSERT_EQ(RunCommand({"grant", "Alice"}, Path()).code, kAdminOk);
  LockedFile server;
  EXPECT_TRUE(server.Open(Path()));
}

TEST_F(Koruadm, MissingOrDamagedFileIsRefusedAndNotMade) {
  // A missing file is reported and not created.
  const Outcome missing = RunCommand({"list"}, folder.Path("none.udb"));
  EXPECT_EQ(missing.code, kAdminUnavailable);
  EXPECT_FALSE(folder.Exists("none.udb"));
  // Arbitrary bytes in place of records are reported as damaged.
  folder.Write("koru3srv.udb", std::string(100, 'x'));
  const Outcome damaged = RunCommand({"list"}, Path());
  EXPECT_EQ(damaged.code, kAdminUnavailable);
  EXPECT_NE(damaged.err.find("damaged"), std::string::npos);
}

TEST_F(Koruadm, TheProgramRunsWithoutADisplay) {
  const char* bin = std::getenv("KORU_BIN_DIR");
  if (!bin) GTEST_SKIP() << "KORU_BIN_DIR not set";
  const std::string program = std::string(bin) + "/koruadm";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built";
  // The display variables are removed so the built program runs as on a headless machine; --home
  // points it at the test folder.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + program + "' --home '" + folder.Dir() +
                              "' grant carol >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // carol stays disabled and becomes a ChatOP.
  EXPECT_EQ(Summary(Path()), "Alice:e:-:7 Bob\xE9:e:op:7 carol:d:op:7 Alina:e:-:7 ");
  const std::string usage = "'" + program + "' --home '" + folder.Dir() + "' bogus >/dev/null 2>&1";
  // The shell passes the program's exit code through, so a bogus command must end with
  // kAdminUsage.
  EXPECT_EQ(WEXITSTATUS(std::system(usage.c_str())), kAdminUsage);
}

// korumgr without a display: one line that says so, exit code 1, no abort.
TEST(Korumgr, WithoutADisplaySaysSoInOneLine) {
  const char* bin = std::getenv("KORU_BIN_DIR");
  if (!bin) GTEST_SKIP() << "KORU_BIN_DIR not set";
  const std::string program = std::string(bin) + "/korumgr";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built";
  TempFolder folder;
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + program +
                              "' --home '" + folder.Dir() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
  const int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_EQ(output,
            "korumgr: needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set); without one, koruadm(8) "
            "manages the registered users\n");
  EXPECT_FALSE(folder.Exists("koru3srv.udb")) << "nothing was opened";
}

}  // namespace
}  // namespace koru::test
