// Bad files at start: a configuration, a welcome file or a user database that
// is damaged, huge, of the wrong kind or held by another process. Each gives
// its defined outcome (defaults, the warning, or the fatal line and exit code
// 1), never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "profile_file.h"
#include "server_process.h"
#include "settings.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string PortLines(const ServerProcess& server) {
  return "Port=" + std::to_string(server.port()) + "\r\nBindTo=127.0.0.1\r\n";
}

// Every byte value but the line ends, several times over, as one line.
std::string Garbage() {
  std::string bytes;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b)
      if (b != '\r' && b != '\n') bytes += static_cast<char>((b * 37 + round) & 0xFF);
  return bytes;
}

// The chat name and the welcome text as the server sends them.
std::string WelcomeAnswer(const ServerProcess& server) {
  TestClient client(server.port());
  if (client.Next().code != MsgHello) return "<no greeting>";
  client.Send(MsgHello, 0);
  const auto info = client.WaitFor(MsgServerInfo, InfoWelcome, 10s);
  return info ? info->text : "<no answer>";
}

struct IniCase {
  const char* what;
  // The file, given the lines that carry the test's port.
  std::string (*ini)(const std::string& portLines);
  std::string chatname;  // what the server makes of it
  bool oneUserOnly;      // the user limit of 1 was read
};

TEST(BadFilesAtStart, DamagedConfigurationsGiveTheDefaultsOfWhatCantBeRead) {
  const IniCase cases[] = {
      {"garbage bytes after the keys",
       [](const std::string& p) {
         return "[General]\r\n" + p + Garbage() + "\r\n" + Garbage() +
                "\r\n[Users]\r\nMaximum number of users=1";
       },
       "My KORU Chat", true},
      {"zero bytes inside a value",
       [](const std::string& p) { return "[General]\r\n" + p + std::string("Chatname=ab\0cd\r\n", 16); },
       std::string("ab\0cd", 5), false},
      {"a line of a megabyte is cut at 1023 bytes",
       [](const std::string& p) {
         return "[General]\r\n" + p + "Chatname=" + std::string(1 << 20, 'n') + "\r\n";
       },
       std::string(1023, 'n'), false},
      {"a key of a megabyte is just another key",
       [](const std::string& p) {
         return "[General]\r\n" + p + std::string(1 << 20, 'k') + "=v\r\nChatname=After\r\n";
       },
       "After", false},
      {"a header without its closing bracket still opens the section",
       [](const std::string& p) {
         return "[General\r\n" + p + "Chatname=Open\r\n[Users\r\nMaximum number of users=1\r\n";
       },
       "Open", true},
      {"duplicate sections: only the first one counts",
       [](const std::string& p) {
         return "[General]\r\n" + p +
                "Chatname=First\r\n[Users]\r\n[General]\r\nChatname=Second\r\n"
                "[Users]\r\nMaximum number of users=1\r\n";
       },
       "First", false},
      {"lines without '=' and stray brackets are skipped",
       [](const std::string& p) {
         return "]]]\r\n[General]\r\nno equals sign\r\n" + p +
                "=\r\n==\r\n[]\r\n[Users]\r\n"
                "Maximum number of users=1";
       },
       "My KORU Chat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    server.WriteFile("koru3srv.ini", c.ini(PortLines(server)));
    ASSERT_TRUE(server.Start()) << server.output();
    TestClient first(server.port());
    ASSERT_EQ(first.Next().code, MsgHello);
    first.Send(MsgHello, 0);
    EXPECT_EQ(first.Next(), (Message{MsgServerInfo, InfoWelcome, 0, c.chatname + "\x01"}));
    TestClient second(server.port());
    EXPECT_EQ(second.Next() == (Message{MsgDisconnect, 0, ResFull, ""}), c.oneUserOnly);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.output();
  }
}

TEST(BadFilesAtStart, ABinaryWelcomeFileIsSentLineByLineUpToItsZeroByte) {
  ServerProcess server;
  server.WriteIni("Chatname=Bin\r\n");
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  // Every byte value but the message end, in lines ended each way.
  server.WriteFile("welcome.txt", std::string("\x01\x02\x03\x1E\x7F", 5) + "\r\n" + high + "\r" +
                                      "\x04\x05\x06\x07\x08\x09\x0B\x0C\x0E" + "\n" + "last" +
                                      std::string("\0after the zero byte\r\n", 22));
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_EQ(server.output().find("WARNING"), std::string::npos);
  EXPECT_EQ(WelcomeAnswer(server), "Bin\x01" + std::string("\x01\x02\x03\x1E\x7F", 5) + "\r\n" + high +
                                       "\r\n" + "\x04\x05\x06\x07\x08\x09\x0B\x0C\x0E\r\nlast\r\n");
}

TEST(BadFilesAtStart, AHugeWelcomeFileStillReachesAClientThatAsks) {
  ServerProcess server;
  server.WriteIni("Chatname=Big\r\n");
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i)
    text += "line " + std::to_string(i) + std::string(70, '.') + "\r\n";
  server.WriteFile("welcome.txt", text);
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient client(server.port());
  ASSERT_EQ(client.Next().code, MsgHello);
  client.Send(MsgHello, 0);
  EXPECT_EQ(client.Next(10s), (Message{MsgServerInfo, InfoWelcome, 0, "Big\x01" + text}));
  EXPECT_EQ(client.Next().sub, InfoRooms);
  EXPECT_EQ(client.Next().sub, InfoUsers);
}

// A welcome file that can't be read as a file gives the warning and an empty text.
TEST(BadFilesAtStart, AWelcomeFileThatIsNoFileGivesTheWarning) {
  for (const auto kind : {S_IFDIR, S_IFIFO}) {
    SCOPED_TRACE(kind == S_IFDIR ? "a directory" : "a named pipe");
    ServerProcess server;
    server.WriteIni("Chatname=W\r\n");
    const std::string path = server.dir() + "welcome.txt";
    ASSERT_EQ(kind == S_IFDIR ? mkdir(path.c_str(), 0755) : mkfifo(path.c_str(), 0644), 0);
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_NE(server.output().find("WARNING: The welcome message file " + server.dir() +
                                   "welcome.txt couldn't be read.\n"),
              std::string::npos)
        << server.output();
    EXPECT_EQ(WelcomeAnswer(server), "W\x01");
  }
}

TEST(BadFilesAtStart, AUserDatabaseThatIsNoFileEndsTheServerWithTheFatalLine) {
  for (const auto kind : {S_IFDIR, S_IFIFO}) {
    SCOPED_TRACE(kind == S_IFDIR ? "a directory" : "a named pipe");
    ServerProcess server;
    server.WriteIni();
    const std::string path = server.dir() + "koru3srv.udb";
    ASSERT_EQ(kind == S_IFDIR ? mkdir(path.c_str(), 0755) : mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(server.RunToExit(), 1) << server.output();
    EXPECT_NE(server.output().find("FATAL ERROR: It was not possible to create/open the userdatabase.\n"),
              std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("Chatserver is running"), std::string::npos);
  }
}

TEST(BadFilesAtStart, AUserDatabaseOfGarbageRecordsLoadsAndGrowsByWholeRecords) {
  ServerProcess server;
  server.WriteIni();
  std::string garbage;
  for (std::size_t i = 0; i < 3 * kUserRecordSize; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xFF);
  server.WriteFile("koru3srv.udb", garbage);
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient client(server.port());
  ASSERT_TRUE(client.Login("newcomer"));
  client.Send(MsgAccount, SubRegister, Fields({"newcomer", "1", "p1", "p2", "p3", "0"}));
  EXPECT_EQ(client.WaitFor(MsgAccount), (Message{MsgAccount, SubRegister, ResOk, ""}));
  const std::string file = server.ReadFile("koru3srv.udb");
  ASSERT_EQ(file.size(), 4 * kUserRecordSize);
  EXPECT_EQ(file.substr(0, 3 * kUserRecordSize), garbage);  // the old records as they were
  EXPECT_EQ(file.substr(3 * kUserRecordSize, 9), "\x08newcomer");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A configuration that is a named pipe must not hold the start-up: it reads as
// no file. (In a child with an alarm, so that a hang fails instead of waiting.)
TEST(BadFilesAtStart, AConfigurationThatIsANamedPipeReadsAsNoFile) {
  const TempFolder folder;
  const std::string path = folder.Path("koru3srv.ini");
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    const Settings settings = ReadSettings(ProfileFile::Load(path));
    _exit(settings.Port == 1995 && settings.Chatname == "My KORU Chat" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader was stopped by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace koru::test
