// The real server's start-up, files, admission and shutdown, seen from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>

#include "locked_file.h"
#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

TEST(Startup, PrintsItsBannerAndRunsOnTheConfiguredPort) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start()) << server.output();
  const std::string& out = server.output();
  EXPECT_EQ(out.rfind("KORU 3-Server (Build 263)\n", 0), 0u) << out;
  // A missing welcome file is no warning on a normal start.
  EXPECT_NE(out.find("\n\nReading configuration\nNo welcome message (no file " + server.dir() +
                     "welcome.txt)\nListening on 127.0.0.1:" + std::to_string(server.port()) +
                     " (chat)\nChatserver is running\n"),
            std::string::npos)
      << out;
  TestClient client(server.port());
  EXPECT_EQ(client.Next(), (Message{MsgHello, 0, 0, "3.263"}));
  EXPECT_TRUE(server.FileExists("KORU3SRV.UDB"));  // created under the name the server spells
}

TEST(Startup, FindsItsFilesWhateverTheirLetterCase) {
  ServerProcess server;
  server.WriteFile("KoRu3SrV.InI", "[General]\r\nPort=" + std::to_string(server.port()) +
                                       "\r\nBindTo=127.0.0.1\r\nChatname=Cased\r\n");
  server.WriteFile("Welcome.Txt", "Hi\nthere");
  server.WriteFile("Koru3srv.udb", "");
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_EQ(server.output().find("WARNING"), std::string::npos);
  TestClient client(server.port());
  client.Next();
  client.Send(MsgHello, 0);
  EXPECT_EQ(client.Next(), (Message{MsgServerInfo, InfoWelcome, 0, "Cased\x01Hi\r\nthere\r\n"}));
  EXPECT_FALSE(server.FileExists("KORU3SRV.UDB"));  // the existing database was found
}

TEST(Startup, APortInUseEndsTheServerWithTheBindError) {
  ServerProcess server;
  server.WriteIni();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  EXPECT_EQ(server.RunToExit(), 1);
  close(holder);
  EXPECT_NE(server.output().find("Chatserver could not be started (Errorcode: " + std::to_string(EADDRINUSE) +
                                 ")\nReason: port " + std::to_string(server.port()) +
                                 " is in use; set [General] Port in " + server.dir() + "koru3srv.ini\n"),
            std::string::npos)
      << server.output();
}

// A partial last record (a write cut short) no longer keeps the server from
// starting: it is left out with a warning.
TEST(Startup, AUserDatabaseWithAPartialLastRecordStartsWithAWarning) {
  ServerProcess server;
  server.WriteIni();
  server.WriteFile("koru3srv.udb", std::string(465, '\0'));
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_NE(server.output().find("WARNING: The user database ends in a partial record of 465 bytes"),
            std::string::npos)
      << server.output();
  TestClient client(server.port());
  EXPECT_TRUE(client.Login("someone"));
}

TEST(Startup, AUserDatabaseHeldByAnotherProgramEndsTheServer) {
  ServerProcess first;
  first.WriteIni();
  ASSERT_TRUE(first.Start());
  // A second server in the same folder finds the database locked.
  const pid_t child = fork();
  if (child == 0) {
    const std::string binary = first.dir() + "koru3srv";
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Startup, TheDatabaseLockMessageIsTheFatalLine) {
  ServerProcess server;
  server.WriteIni();
  server.WriteFile("koru3srv.udb", "");
  LockedFile holder;
  ASSERT_TRUE(holder.Open(server.dir() + "koru3srv.udb"));
  EXPECT_EQ(server.RunToExit(), 1);
  EXPECT_NE(server.output().find("FATAL ERROR: It was not possible to create/open the userdatabase.\n"),
            std::string::npos)
      << server.output();
}

TEST(Admission, RefusesOverTheLimitAndByTheIPListWithBothNoticesInOrder) {
  ServerProcess server;
  server.WriteIni("", "[Users]\r\nMaximum number of users=2\r\nIPList=D127.0.0.3\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient a(server.port()), b(server.port());
  EXPECT_EQ(a.Next().code, MsgHello);
  EXPECT_EQ(b.Next().code, MsgHello);
  TestClient third;
  ASSERT_TRUE(third.Connect(server.port(), "127.0.0.3"));
  EXPECT_EQ(third.Next(), (Message{MsgDisconnect, 0, ResFull, ""}));
  EXPECT_EQ(third.Next(), (Message{MsgDisconnect, 0, ResAddressRefused, ""}));
  EXPECT_TRUE(third.ClosedByServer());
  b.Close();
  TestClient fourth;
  ASSERT_TRUE(fourth.Connect(server.port(), "127.0.0.3"));
  // Once b's connection is gone only the address is refused.
  auto m = fourth.Next();
  if (m.result == ResFull) {  // b's clean-up may still be on its way
    fourth.Close();
    usleep(200000);
    ASSERT_TRUE(fourth.Connect(server.port(), "127.0.0.3"));
    m = fourth.Next();
  }
  EXPECT_EQ(m, (Message{MsgDisconnect, 0, ResAddressRefused, ""}));
  EXPECT_TRUE(fourth.ClosedByServer());
}

TEST(Files, TheLogAndTheOnlineUsersFileFollowTheConnections) {
  ServerProcess server;
  server.WriteIni("CUI file=online.txt\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_TRUE(server.FileExists("online.txt"));
  EXPECT_EQ(server.ReadFile("online.txt"), "");
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.Login("alice"));
  }
  // The closing line comes once the server has seen the client go.
  for (int i = 0; i < 50 && server.LogText().find("Closed") == std::string::npos; ++i) usleep(20000);
  const std::string log = server.LogText();
  // Every line about the connection ends with its id and door.
  std::smatch id;
  ASSERT_TRUE(
      std::regex_search(log, id,
                        std::regex("Incoming user connection from 127\\.0\\.0\\.1 - User connections: 1 "
                                   "\\[(#[0-9]+ tcp)\\]\r\n")))
      << log;
  const std::string tag = " [" + id[1].str() + "]\r\n";
  for (const std::string line :
       {"] Incoming user connection from 127.0.0.1 - User connections: 1",
        "] 127.0.0.1 wants to log in as alice", "] 127.0.0.1 successfully logged in as alice",
        "] Closed user connection for 127.0.0.1 (alice) - User connections: 0"}) {
    EXPECT_NE(log.find(line + tag), std::string::npos) << line << "\nin\n" << log;
  }
  EXPECT_NE(log.find("] KORU 3-Server " KORU_VERSION " (Build 263) started in " + server.dir() +
                     " - listening on 127.0.0.1:" + std::to_string(server.port()) + " (chat)\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_FALSE(server.FileExists("online.txt"));
  const std::string stopped = server.LogText();
  EXPECT_NE(stopped.find("] KORU 3-Server stopping (SIGTERM) - User connections: 0\r\n"), std::string::npos)
      << stopped;
  EXPECT_NE(stopped.find("] KORU 3-Server stopped\r\n"), std::string::npos) << stopped;
}

// [General] Log file: one file for every run, written as UTF-8; SIGUSR2
// reopens it after logrotate renamed it, and no line is lost.
TEST(Files, TheNamedLogIsUtf8AndReopenedOnSigusr2) {
  ServerProcess server;
  server.WriteIni("Log file=chat.log\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.Login("J\xF6rg\x80"));  // Windows-1252 on the wire; 0x80 is escaped
  }
  ASSERT_TRUE(server.WaitForOutput("Chatserver is running"));
  for (int i = 0; i < 100 && server.ReadFile("chat.log").find("Closed") == std::string::npos; ++i)
    usleep(20000);
  EXPECT_NE(server.ReadFile("chat.log").find("successfully logged in as J\xC3\xB6rg\\x80 [#"),
            std::string::npos)
      << server.ReadFile("chat.log");
  EXPECT_TRUE(server.LogText().empty() || server.LogText().find("Incoming") == std::string::npos)
      << "no file of its own for the run";

  ASSERT_EQ(rename((server.dir() + "chat.log").c_str(), (server.dir() + "chat.log.1").c_str()), 0);
  ASSERT_EQ(kill(server.pid(), SIGUSR2), 0);
  for (int i = 0; i < 100 && !server.FileExists("chat.log"); ++i) usleep(20000);
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.Login("bob"));
  }
  for (int i = 0; i < 100 && server.ReadFile("chat.log").find("Closed") == std::string::npos; ++i)
    usleep(20000);
  const std::string fresh = server.ReadFile("chat.log");
  EXPECT_NE(fresh.find("] Log file reopened (SIGUSR2)\r\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("successfully logged in as bob"), std::string::npos) << fresh;
  EXPECT_EQ(server.ReadFile("chat.log.1").find("bob"), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << "SIGUSR2 does not stop the server";
}

// A BindTo that is a name is resolved; one that does not resolve stops the
// start with the reason and the setting, for each door.
TEST(Startup, BindToNamesAreResolvedOrRefusedWithTheSetting) {
  {
    ServerProcess server;
    server.WriteFile("koru3srv.ini",
                     "[General]\r\nPort=" + std::to_string(server.port()) + "\r\nBindTo=localhost\r\n");
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_NE(server.output().find("Listening on 127.0.0.1:" + std::to_string(server.port()) + " (chat)\n"),
              std::string::npos)
        << server.output();
    TestClient client(server.port());
    EXPECT_EQ(client.Next(), (Message{MsgHello, 0, 0, "3.263"}));
  }
  const std::pair<std::string, std::string> settings[] = {
      {"BindTo=no-such-host.invalid\r\n", "[General] BindTo=no-such-host.invalid"},
      {"BindTo=127.0.0.1\r\n[Web]\r\nPort=" + std::to_string(FreeLoopbackPort()) +
           "\r\nBindTo=no-such-host.invalid\r\n",
       "[Web] BindTo=no-such-host.invalid"},
  };
  for (const auto& [ini, setting] : settings) {
    SCOPED_TRACE(setting);
    ServerProcess server;
    server.WriteFile("koru3srv.ini", "[General]\r\nPort=" + std::to_string(server.port()) + "\r\n" + ini);
    EXPECT_EQ(server.RunToExit(), 1);
    EXPECT_NE(server.output().find("Chatserver could not be started\nReason: " + setting +
                                   " is neither an IPv4 address nor a name this machine resolves ("),
              std::string::npos)
        << server.output();
    EXPECT_NE(server.output().find("in " + server.dir() + "koru3srv.ini\n"), std::string::npos);
    EXPECT_EQ(server.output().find("Chatserver is running"), std::string::npos);
  }
}

TEST(Shutdown, EveryClientGetsItsFarewellAndTheServerEndsWithZero) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start());
  TestClient a(server.port()), b(server.port());
  ASSERT_TRUE(a.Login("alice"));
  ASSERT_TRUE(b.Login("bob"));
  // A request the server has not read yet must not cost the farewell.
  a.Send(MsgHello, 0);
  for (int sig : {SIGTERM}) EXPECT_EQ(server.Stop(sig, 3s), 0);
  EXPECT_NE(server.output().find("Shutting down\n"), std::string::npos);
  for (TestClient* c : {&a, &b}) EXPECT_TRUE(c->WaitFor(MsgDisconnect, 0)) << "no farewell";
}

// Connections caught in every state at the signal: idle between messages,
// half a message read, a large answer stuck behind a client that does not
// read, and a farewell still waiting for its client. The sanitizer build
// reports any touch of what the shutdown already destroyed.
TEST(Shutdown, ConnectionsInEveryStateEndCleanly) {
  ServerProcess server;
  server.WriteIni();
  server.WriteFile("welcome.txt", std::string(1 << 20, 'w'));
  ASSERT_TRUE(server.Start());

  TestClient idle(server.port()), halfRead(server.port());
  ASSERT_TRUE(idle.Login("alice"));
  ASSERT_TRUE(halfRead.Login("bob"));
  halfRead.SendRaw(std::string("\x03\x00lobby\x01half a mess"));

  TestClient midWrite, inFarewell;
  ASSERT_TRUE(midWrite.Connect(server.port(), "127.0.0.1", 4096));
  ASSERT_TRUE(inFarewell.Connect(server.port(), "127.0.0.1", 4096));
  midWrite.Send(MsgHello, 0);
  inFarewell.Send(MsgHello, 0);
  inFarewell.SendRaw(std::string(70 * 1024, 'x'));  // an unfinished message past the bound
  std::this_thread::sleep_for(300ms);               // the server reads all of it

  EXPECT_EQ(server.Stop(SIGTERM, 4s), 0);
  for (const char* report : {"AddressSanitizer", "runtime error", "LeakSanitizer"})
    EXPECT_EQ(server.output().find(report), std::string::npos) << server.output();
  EXPECT_TRUE(idle.WaitFor(MsgDisconnect, 0));
}

TEST(Shutdown, InterruptAndHangUpShutDownToo) {
  for (int sig : {SIGINT, SIGHUP}) {
    ServerProcess server;
    server.WriteIni();
    ASSERT_TRUE(server.Start());
    TestClient a(server.port());
    ASSERT_TRUE(a.Login("alice"));
    EXPECT_EQ(server.Stop(sig, 3s), 0);
    const auto farewell = a.WaitFor(MsgDisconnect);
    ASSERT_TRUE(farewell);
    EXPECT_EQ(farewell->result, ResShutdown);
  }
}

}  // namespace
}  // namespace koru::test
