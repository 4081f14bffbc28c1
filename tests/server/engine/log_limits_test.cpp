// The log against a client that chooses what it logs: escaping that no reader
// takes for a line break or for an escape, values and lines cut with a mark,
// and a size limit for one run's file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_harness.h"
#include "server_log.h"
#include "support/temp_folder.h"
#include "wire.h"

namespace koru::test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogLimits, EscapesEveryByteThatAReaderCouldTakeForALineBreakOrAnEscape) {
  const struct {
    std::string raw, logged;
  } cases[] = {
      {"plain", "plain"},
      {"a\x01\x7F"
       "b\xE9",
       "a\\x01\\x7Fb\xE9"},
      {"x\x85[date] forged", "x\\x85[date] forged"},  // NEL for Latin-1 readers
      {"\xE2\x80\xA8", "\xE2\\x80\xA8"},              // U+2028 in UTF-8
      {"\x80\x9F\xA0\xFF", "\\x80\\x9F\xA0\xFF"},     // exactly 0x80 to 0x9F
      {"z\\x0D\\x0A", "z\\x5Cx0D\\x5Cx0A"},           // a literal escape stays apart from a real one
      {std::string("\r\n", 2), "\\x0D\\x0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.raw), c.logged) << c.raw;
}

TEST(LogLimits, ALoginWithAHugeNicknameLogsAShortLineWithACutMark) {
  EngineHarness h;
  Client& c = h.Connect();
  h.log.lines.clear();
  h.Send(c, MsgLogin, 0, std::string(65000, '\x02') + "\x01pw");
  ASSERT_EQ(h.log.lines.size(), 2u);
  const std::string cut = std::string(kMaxLoggedValue, '\x02') + "[... " +
                          std::to_string(65000 - kMaxLoggedValue) + " more bytes]";
  EXPECT_EQ(h.log.lines[0], "127.0.0.1 wants to log in as " + cut + " [#1 tcp]");
  EXPECT_EQ(h.log.lines[1], "Nickname is invalid (" + cut + ") [#1 tcp]");
}

class LogFile : public testing::Test {
 protected:
  TempFolder folder;
  std::string dir = folder.Dir();
};

TEST_F(LogFile, AnOverlongMessageIsCutToOneBoundedLine) {
  const std::string path = dir + "/log.txt";
  FileLog(path).WriteLog(std::string(100000, 'm'));
  const std::string text = ReadAll(path);
  EXPECT_EQ(text.substr(22), std::string(kMaxLogMessage, 'm') + "[... " +
                                 std::to_string(100000 - kMaxLogMessage) + " more bytes]\r\n");
}

// With a flush scheduler the lines of a turn wait for the flush, which the
// first of them asks for once, and then arrive whole and in order.
TEST_F(LogFile, HeldLinesReachTheFileInOrderAtTheFlush) {
  const std::string path = dir + "/log.txt";
  FileLog log(path);
  int scheduled = 0;
  log.SetFlushScheduler([&] { ++scheduled; });
  log.WriteLog("first");
  log.WriteLog("second\r\nforged");
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(ReadAll(path), "");
  log.Flush();
  const std::string text = ReadAll(path);
  ASSERT_EQ(text.size(), 2 * 22 + std::string("first\r\nsecond\\x0D\\x0Aforged\r\n").size()) << text;
  EXPECT_EQ(text.substr(22, 7), "first\r\n");
  EXPECT_EQ(text.substr(29 + 22), "second\\x0D\\x0Aforged\r\n");
  log.WriteLog("third");
  EXPECT_EQ(scheduled, 2);
}

// Past the limit one line says so and the rest of the run is dropped, while
// the caller goes on as if written; lines held for a flush count too.
TEST_F(LogFile, AFullLogSaysSoOnceAndDropsLaterLines) {
  for (const bool held : {false, true}) {
    const std::string path = dir + (held ? "/held.txt" : "/log.txt");
    FileLog log(path, 1000);
    if (held) log.SetFlushScheduler([] {});
    for (int i = 0; i < 1000; ++i) log.WriteLog("line " + std::to_string(i) + std::string(40, '.'));
    log.Flush();
    const std::string text = ReadAll(path);
    EXPECT_LE(text.size(), 1000u + 200u);
    const std::string full = "The log file is full (1000 bytes); later lines of this run are dropped.\r\n";
    ASSERT_GE(text.size(), full.size());
    EXPECT_EQ(text.substr(text.size() - full.size()), full);
    EXPECT_EQ(text.find("The log file is full"), text.size() - full.size());  // said once
    EXPECT_NE(text.find("] line 0."), std::string::npos);
    EXPECT_EQ(text.find("line 999"), std::string::npos);
  }
}

// The file is UTF-8: the server's Windows-1252 text is converted after the
// escaping, so no C1 byte of the code page reaches the file.
TEST_F(LogFile, WindowsTextIsWrittenAsUtf8) {
  const std::string path = dir + "/log.txt";
  FileLog(path).WriteLog("J\xF6rg \x80 \xE9t\xE9");
  EXPECT_EQ(ReadAll(path).substr(22), "J\xC3\xB6rg \\x80 \xC3\xA9t\xC3\xA9\r\n");
}

// After logrotate renamed the file, Reopen sends the held lines to the old
// file and the later ones to a new file of the same name; the size limit
// counts afresh there.
TEST_F(LogFile, ReopenAfterARenameStartsANewFileAndLosesNoLine) {
  const std::string path = dir + "/log.txt";
  FileLog log(path, 200);
  log.SetFlushScheduler([] {});
  log.WriteLog("before");
  log.Flush();
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  log.WriteLog("held while renamed");
  for (int i = 0; i < 10; ++i) log.WriteLog("filler " + std::string(20, '.'));  // fills the 200 bytes
  EXPECT_TRUE(log.Reopen());
  log.WriteLog("after");
  log.Flush();
  const std::string old = ReadAll(path + ".1");
  EXPECT_NE(old.find("] before\r\n"), std::string::npos);
  EXPECT_NE(old.find("] held while renamed\r\n"), std::string::npos);
  EXPECT_NE(old.find("The log file is full"), std::string::npos);
  const std::string fresh = ReadAll(path);
  EXPECT_EQ(fresh.substr(22), "after\r\n") << "a new file, and the limit counts afresh";
  EXPECT_EQ(log.FileBytes(), fresh.size());
}

// Rotate: path -> path.1 -> path.2 ..., the oldest beyond keep removed.
TEST_F(LogFile, RotateShiftsTheNumberedFilesAndKeepsAsMany) {
  const std::string path = dir + "/log.txt";
  FileLog log(path);
  for (int n = 1; n <= 4; ++n) {
    log.WriteLog("file " + std::to_string(n));
    EXPECT_TRUE(log.Rotate(2));
  }
  log.WriteLog("file 5");
  log.Flush();
  EXPECT_EQ(ReadAll(path).substr(22), "file 5\r\n");
  EXPECT_EQ(ReadAll(path + ".1").substr(22), "file 4\r\n");
  EXPECT_EQ(ReadAll(path + ".2").substr(22), "file 3\r\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
}

}  // namespace
}  // namespace koru::test
