// The programs' command lines: --home, --help, --version and wrong options.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

// Joins the folder named by the KORU_BIN_DIR environment variable, or "." when it is unset, with
// the program name, so the tests start the built binaries where they lie.
std::string Built(const char* program) {
  const char* dir = std::getenv("KORU_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + program;
}

// Lists the files in dir whose names begin with the server's log file prefix (rfind at position 0
// is a prefix test); the tests compare such lists to see that a run wrote no log outside its home
// folder.
std::vector<std::string> LogFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.rfind("KORU 3-Server Logfile - ", 0) == 0) names.push_back(name);
  }
  return names;
}

// The built server, left where it is, keeps every file of its run in the
// --home folder: configuration, welcome text, user database, log and a
// relative online-users file, though it runs from another working directory.
TEST(CommandLine, HomeIsTheDataFolderOfTheServer) {
  ServerProcess server;
  server.WriteIni("CUI file=online.txt\r\nChatname=Elsewhere\r\n");
  server.WriteFile("Welcome.txt", "Hello");
  // The binary's own folder is listed before the run, so the last check can tell that the server
  // made no log there although it lives there.
  const std::string binDir = std::filesystem::path(Built("koru3srv")).parent_path();
  const auto logsBefore = LogFilesIn(binDir);
  // A relative --home is taken from the working directory.
  const std::string parent = std::filesystem::path(server.dir()).parent_path().parent_path();
  const std::string relative = std::filesystem::path(server.dir()).parent_path().filename();
  // The server runs from parent, not from its data folder, so every file later found in
  // server.dir() can only come from resolving the relative --home.
  server.SetCommand(Built("koru3srv"), {"--home", relative}, parent);
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_EQ(server.output().find("WARNING"), std::string::npos) << server.output();
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.Login("alice"));
    client.Send(MsgHello, 0);
    EXPECT_EQ(client.WaitFor(MsgServerInfo, InfoWelcome),
              (Message{MsgServerInfo, InfoWelcome, 0, "Elsewhere\x01Hello\r\n"}));
  }
  // Polls the log for up to one second (50 times 20 ms) until the line written after the client
  // left appears, so the login line checked next is already on disk.
  for (int i = 0; i < 50 && server.LogText().find("Closed") == std::string::npos; ++i) usleep(20000);
  EXPECT_NE(server.LogText().find("] 127.0.0.1 successfully logged in as alice [#"), std::string::npos);
  EXPECT_TRUE(server.FileExists("online.txt"));
  EXPECT_TRUE(server.FileExists("KORU3SRV.UDB"));
  // The relative CUI file must be taken from the home folder, not from the working directory.
  EXPECT_FALSE(std::filesystem::exists(parent + "/online.txt"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // After SIGTERM the online-users file is gone, so a clean stop removes it.
  EXPECT_FALSE(server.FileExists("online.txt"));
  EXPECT_EQ(LogFilesIn(binDir), logsBefore);
}

TEST(CommandLine, HelpVersionAndWrongOptions) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    std::string outputStart;
  };
  const Case cases[] = {
      {"koru3srv", {"--help"}, 0, "Usage: koru3srv [--home DIR] [--web-port PORT] [--help] [--version]\n"},
      {"koru3srv", {"-h"}, 0, "Usage: koru3srv [--home DIR] [--web-port PORT] [--help] [--version]\n"},
      {"koru3srv", {"--version"}, 0, "koru3srv " KORU_VERSION " (KORU 3-Server, Build 263)\n"},
      {"koru3srv", {"--bogus"}, 2, "koru3srv: unknown option --bogus\nUsage: koru3srv"},
      {"koru3srv", {"-platform", "offscreen"}, 2, "koru3srv: unknown option -platform\nUsage: koru3srv"},
      {"koru3srv", {"1995"}, 2, "koru3srv: unexpected argument 1995\nUsage: koru3srv"},
      {"koru3srv", {"--home"}, 2, "koru3srv: --home needs a folder\nUsage: koru3srv"},
      {"koru3srv",
       {"--web-port", "80x"},
       2,
       "koru3srv: --web-port needs a port number from 0 to 65535\nUsage: koru3srv"},
      {"koru3srv",
       {"--web-port"},
       2,
       "koru3srv: --web-port needs a port number from 0 to 65535\nUsage: koru3srv"},
      {"koru3srv", {"--home=/nonexistent/koru"}, 2, "koru3srv: --home: /nonexistent/koru is not a folder\n"},
      {"korumgr", {"--help"}, 0, "Usage: korumgr [--home DIR] [--help] [--version] [Qt options]\n"},
      {"korumgr", {"--version"}, 0, "korumgr " KORU_VERSION "\n"},
      {"korumgr", {"--bogus"}, 2, "korumgr: unknown option --bogus\nUsage: korumgr"},
      {"korumgr", {"--home", "/nonexistent/koru"}, 2, "korumgr: --home: /nonexistent/koru is not a folder\n"},
  };
  // Each case starts one program with its arguments in its own process.dir() and waits for the
  // exit code.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
    ServerProcess process;
    process.SetCommand(Built(c.program), c.args, process.dir());
    EXPECT_EQ(process.RunToExit(), c.exitCode);
    // Only the start of the output is compared, since error cases go on with the full usage text
    // after their first line.
    EXPECT_EQ(process.output().rfind(c.outputStart, 0), 0u) << process.output();
    // A run that only prints help, the version or an option error must leave no log file behind.
    EXPECT_TRUE(LogFilesIn(process.dir()).empty());
  }
}

}  // namespace
}  // namespace koru::test
