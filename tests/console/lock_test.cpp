// The console and the server never have the user database open together:
// whichever of the two comes second fails to open it. The server is the real
// koru3srv, copied into the test's folder (its program folder is the folder
// of its executable) and run on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "console_fixture.h"
#include "locked_file.h"
#include "scripted_modals.h"

namespace koru::test {
namespace {

using Clock = std::chrono::steady_clock;

// The server's output when it cannot open the user database. It is matched as a substring of the
// merged output.
const char kOpenFailure[] = "FATAL ERROR: It was not possible to create/open the userdatabase.";

// Binding to port 0 lets the system pick a free loopback port. getsockname then reads that port
// back before the socket is closed. The function returns 0 when the socket, the bind or the lookup
// fails.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  return ok ? ntohs(address.sin_port) : 0;
}

// KORU_BIN_DIR gives the folder of the built server. When the variable is unset, the path becomes
// "/koru3srv".
std::string BuiltServer() {
  const char* dir = std::getenv("KORU_BIN_DIR");
  return std::string(dir ? dir : "") + "/koru3srv";
}

// The real server in the test's folder, stopped (by its own process id) at the end.
class Server {
 public:
  // The server is copied next to its own koru3srv.ini and database, because its program folder is
  // the folder of its executable. The owner gets all permissions so that the copy can be run.
  explicit Server(const TempFolder& folder) : folder_(folder) {
    std::filesystem::copy_file(BuiltServer(), folder.Path("koru3srv"));
    std::filesystem::permissions(folder.Path("koru3srv"), std::filesystem::perms::owner_all);
    folder.Write("koru3srv.ini",
                 "[General]\r\nPort=" + std::to_string(FreeLoopbackPort()) + "\r\nBindTo=127.0.0.1\r\n");
    process_.setWorkingDirectory(QString::fromStdString(folder.Path()));
    // Standard error is merged into the read output, so WaitForOutput and the failure checks see
    // both channels.
    process_.setProcessChannelMode(QProcess::MergedChannels);
  }
  // A server that is still running is asked to end and given 5 seconds. After that it is killed
  // and waited for again, so no process outlives the test.
  ~Server() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  void Start() {
    process_.start(QString::fromStdString(folder_.Path("koru3srv")), {});
    ASSERT_TRUE(process_.waitForStarted(10000)) << process_.errorString().toStdString();
  }

  // Reads the output until it holds the text or the server ends; bounded in time.
  bool WaitForOutput(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The loop polls in 200 ms steps until the text appears, the deadline of 20 seconds passes, or
    // the process has ended.
    while (output_.find(text) == std::string::npos && Clock::now() < deadline) {
      if (process_.state() == QProcess::NotRunning) break;
      process_.waitForReadyRead(200);
      output_ += process_.readAll().toStdString();
    }
    // This last read picks up output that arrived after the final poll, including output written
    // just before the process ended.
    output_ += process_.readAll().toStdString();
    return output_.find(text) != std::string::npos;
  }

  // The exit code once the server has ended by itself, or -1 when it did not end in time.
  int WaitForExit() {
    if (!process_.waitForFinished(20000)) return -1;
    output_ += process_.readAll().toStdString();
    // A crash counts as -1, the same as a timeout. That way only a normal exit reports an exit
    // code.
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

  const std::string& Output() const { return output_; }

 private:
  // The folder is held by reference, so it must outlive the Server. The tests declare the server
  // after the fixture's folder.
  const TempFolder& folder_;
  QProcess process_;
  std::string output_;
};

class DatabaseLock : public ::testing::Test {
 protected:
  // The database bytes are read before the console starts, so the test can confirm that the
  // refused console wrote nothing. One Ok click is queued for the error box the form shows while
  // it is being constructed.
  void ExpectConsoleRefuses() {
    const std::string before = folder.Read("koru3srv.udb");
    ScriptedModals modals;
    modals.Then(Click(QMessageBox::Ok));
    Tmainform form(folder.Path());
    EXPECT_FALSE(form.Loaded());
    ASSERT_EQ(modals.Shown().size(), 1u);
    const ShownBox& box = modals.Shown()[0];
    EXPECT_EQ(box.Caption, "Error while accessing the userdatabase");
    EXPECT_EQ(box.Text,
              "The userdatabase could either not be created or accessed.\r\n\r\n"
              "Please ensure KORU 3-Server is not running.");
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    EXPECT_EQ(box.Buttons, QMessageBox::Ok);
    // An empty Edit2 shows that the configuration was not read, even though koru3srv.ini may
    // exist.
    EXPECT_EQ(form.Edit2->text(), "") << "the configuration is not read";
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(folder.Read("koru3srv.udb"), before);
  }

  TempFolder folder;
};

TEST_F(DatabaseLock, ConsoleRefusesWhileAnotherOpenerHoldsTheFile) {
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"})}));
  LockedFile holder;
  ASSERT_TRUE(holder.Open(folder.Path("koru3srv.udb")));
  ExpectConsoleRefuses();
}

// While the window is open, a second opener fails. Answering Yes to the save question on Close
// releases the file.
TEST_F(DatabaseLock, ConsoleHoldsTheFileUntilTheSave) {
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"})}));
  Console console(folder);
  ASSERT_TRUE(console.Main->Loaded());
  LockedFile other;
  EXPECT_FALSE(other.Open(folder.Path("koru3srv.udb"))) << "held while the window is open";
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes));
  console.Main->Button1->click();
  EXPECT_TRUE(other.Open(folder.Path("koru3srv.udb"))) << "released by the save";
}

class WithServer : public DatabaseLock {
 protected:
  // Tests that need the real server are skipped, rather than failed, when its executable is
  // missing.
  void SetUp() override {
    if (!std::filesystem::exists(BuiltServer()))
      GTEST_SKIP() << "koru3srv is not built at " << BuiltServer() << "; build the koru3srv target first";
  }
};

TEST_F(WithServer, ConsoleRefusesWhileTheServerRuns) {
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"})}));
  Server server(folder);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  ASSERT_TRUE(server.WaitForOutput("Chatserver is running")) << server.Output();
  ExpectConsoleRefuses();
}

// The console opens the database first. The server must then exit with code 1, print the open
// failure, and never report that it is running.
TEST_F(WithServer, ServerRefusesWhileTheConsoleHoldsTheFile) {
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"})}));
  Console console(folder);
  ASSERT_TRUE(console.Main->Loaded());
  Server server(folder);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  EXPECT_EQ(server.WaitForExit(), 1) << server.Output();
  EXPECT_NE(server.Output().find(kOpenFailure), std::string::npos) << server.Output();
  EXPECT_EQ(server.Output().find("Chatserver is running"), std::string::npos) << server.Output();
}

TEST_F(WithServer, ServerStartsOnTheFileTheConsoleSaved) {
  // The database holds a free slot between two records. After the console saves and closes, the
  // server must start on the file as the console wrote it.
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"}), FreeSlot("Gone"), MakeRecord({"Bob"})}));
  Console console(folder);
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes));
  console.Main->Button1->click();
  ASSERT_FALSE(console.Main->isVisible());
  Server server(folder);  // writes its own koru3srv.ini over the console's
  ASSERT_NO_FATAL_FAILURE(server.Start());
  EXPECT_TRUE(server.WaitForOutput("Chatserver is running")) << server.Output();
}

}  // namespace
}  // namespace koru::test
