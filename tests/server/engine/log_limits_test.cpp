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

// Past the limit the file is rotated, never left unwritten: every line is in
// the file or in one of the kept copies, each within the limit, in order;
// lines held for a flush count too.
TEST_F(LogFile, AFullLogIsRotatedAndKeepsEveryRecentLine) {
  for (const bool held : {false, true}) {
    const std::string path = dir + (held ? "/held.txt" : "/log.txt");
    FileLog log(path, 1000, 2);
    if (held) log.SetFlushScheduler([] {});
    for (int i = 0; i < 200; ++i) {
      log.WriteLog("line " + std::to_string(i) + std::string(40, '.'));
      if (held && i % 7 == 0) log.Flush();
    }
    log.Flush();
    const std::string newest = ReadAll(path), older = ReadAll(path + ".1"), oldest = ReadAll(path + ".2");
    for (const std::string* file : {&newest, &older, &oldest}) {
      EXPECT_LE(file->size(), 1000u);
      EXPECT_GT(file->size(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    EXPECT_NE(newest.find("] line 199."), std::string::npos);
    // The three files hold one run of lines without a gap, ending with the last.
    const std::string all = oldest + older + newest;
    const std::size_t first = std::stoul(all.substr(all.find("] line ") + 7));
    for (std::size_t i = first; i < 200; ++i)
      EXPECT_NE(all.find("] line " + std::to_string(i) + "."), std::string::npos) << i;
    EXPECT_EQ(all.find("full"), std::string::npos);
  }
}

// A file that an earlier run left past the limit is rotated before this run
// adds to it.
TEST_F(LogFile, AnOldFileOverTheLimitIsRotatedBeforeTheFirstLine) {
  const std::string path = dir + "/log.txt";
  std::ofstream(path) << std::string(3000, 'o');
  FileLog log(path, 1000);
  log.WriteLog("fresh");
  EXPECT_EQ(ReadAll(path).substr(22), "fresh\r\n");
  EXPECT_EQ(ReadAll(path + ".1"), std::string(3000, 'o'));
}

// The file is UTF-8: the server's Windows-1252 text is converted after the
// escaping, so no C1 byte of the code page reaches the file.
TEST_F(LogFile, WindowsTextIsWrittenAsUtf8) {
  const std::string path = dir + "/log.txt";
  FileLog(path).WriteLog("J\xF6rg \x80 \xE9t\xE9");
  EXPECT_EQ(ReadAll(path).substr(22), "J\xC3\xB6rg \\x80 \xC3\xA9t\xC3\xA9\r\n");
}

// After logrotate renamed the file, Reopen sends the held lines to the old
// file and the later ones to a new file of the same name.
TEST_F(LogFile, ReopenAfterARenameStartsANewFileAndLosesNoLine) {
  const std::string path = dir + "/log.txt";
  FileLog log(path);
  log.SetFlushScheduler([] {});
  log.WriteLog("before");
  log.Flush();
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  log.WriteLog("held while renamed");
  for (int i = 0; i < 10; ++i) log.WriteLog("filler " + std::string(20, '.'));
  EXPECT_TRUE(log.Reopen());
  log.WriteLog("after");
  log.Flush();
  const std::string old = ReadAll(path + ".1");
  EXPECT_NE(old.find("] before\r\n"), std::string::npos);
  EXPECT_NE(old.find("] held while renamed\r\n"), std::string::npos);
  EXPECT_NE(old.find("] filler " + std::string(20, '.') + "\r\n"), std::string::npos);
  const std::string fresh = ReadAll(path);
  EXPECT_EQ(fresh.substr(22), "after\r\n") << "a new file";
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

// Copies that logrotate compressed move along with the plain ones, so the
// numbers keep one order whichever rotated last; the oldest beyond keep go.
TEST_F(LogFile, RotateMovesCompressedCopiesAlong) {
  const std::string path = dir + "/log.txt";
  std::ofstream(path + ".1") << "one";
  std::ofstream(path + ".2.gz") << "two";
  std::ofstream(path + ".3.gz") << "three";
  FileLog log(path);
  log.WriteLog("now");
  EXPECT_TRUE(log.Rotate(3));
  EXPECT_EQ(ReadAll(path + ".1").substr(22), "now\r\n");
  EXPECT_EQ(ReadAll(path + ".2"), "one");
  EXPECT_EQ(ReadAll(path + ".3.gz"), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".4.gz"));
  EXPECT_FALSE(std::filesystem::exists(path + ".2.gz"));
}

// Routine lines through the file log: the eleventh of a window is left out,
// and the summary says how many were.
TEST_F(LogFile, RepetitiveLinesAreCountedAndSummarisedOnce) {
  const std::string path = dir + "/log.txt";
  FileLog log(path);
  int written = 0;
  for (int i = 0; i < 250; ++i)
    if (log.Admit(LogKind::Connected, 0x7F000001)) {
      log.WriteLog("Incoming user connection from 127.0.0.1");
      ++written;
    }
  EXPECT_TRUE(log.Admit(LogKind::Closed, 0x7F000001)) << "another kind counts apart";
  EXPECT_TRUE(log.Admit(LogKind::Connected, 0x7F000002)) << "another address counts apart";
  log.WriteSuppressed();  // the window is not over: nothing yet
  EXPECT_EQ(ReadAll(path).find("suppressed"), std::string::npos);
  log.WriteSuppressed(true);
  const std::string text = ReadAll(path);
  EXPECT_EQ(written, static_cast<int>(LogRateLimit::kLinesPerWindow));
  const std::string summary =
      std::to_string(250 - written) +
      " similar lines suppressed (incoming user connections from 127.0.0.1 within 10 seconds)\r\n";
  EXPECT_NE(text.find(summary), std::string::npos) << text;
  EXPECT_EQ(text.find("suppressed"), text.rfind("suppressed")) << "one summary";
}

}  // namespace
}  // namespace koru::test
