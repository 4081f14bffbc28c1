// Settings, system rooms, the IP access list, the welcome text and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine_harness.h"
#include "ip_list.h"
#include "room.h"
#include "server_log.h"
#include "settings.h"
#include "support/temp_folder.h"
#include "welcome_text.h"

namespace koru::test {
namespace {

// Every Settings test reads its profile from text through this helper, with no file on disk.
Settings FromIni(std::string_view text) {
  return ReadSettings(ProfileFile::FromText(text));
}

// An empty profile leaves each field at its built-in default, and these are the values the console
// must show for absent keys.
TEST(Settings, WithoutAFileEveryDefaultHolds) {
  const Settings s = FromIni("");
  EXPECT_EQ(s.Chatname, "My KORU Chat");
  EXPECT_EQ(s.Port, 1995);
  EXPECT_EQ(s.BindTo, "*");
  EXPECT_EQ(s.MaxUserRooms, -1);
  EXPECT_EQ(s.CuiFile, "");
  EXPECT_TRUE(s.SystemRoomValues.empty());
  EXPECT_FALSE(s.OnlyRegistered);
  EXPECT_EQ(s.MaxUsers, 0);
  EXPECT_EQ(s.RegistrationPassword, 0);
  EXPECT_TRUE(s.UserIPList.empty());
  EXPECT_EQ(s.Timeout, 15);
  EXPECT_EQ(s.BannerInterval, 0);
  EXPECT_TRUE(s.BannerList.empty());
}

// Hex is read after "0x", "0X" or "$": "0X10" gives 16, and "$FFFFFFFF" wraps to -1 as a 32-bit
// value. A non-number such as "abc" falls back to the default 15. Port 70000 is kept as given.
TEST(Settings, ReadsNumbersByTheIntegerRule) {
  struct Case {
    std::string port, timeout;
    int32_t wantPort, wantTimeout;
  };
  const Case cases[] = {
      {"0x7CB", "abc", 1995, 15},        {"$7CB", "0", 1995, 0},
      {"1995   ", "-3", 1995, -3},       {"1995x", "0X10", 1995, 16},
      {"70000", "$FFFFFFFF", 70000, -1},
  };
  for (const auto& c : cases) {
    // The section names "[general]" and "[USERS]" differ in case from the usual spelling and are
    // still found.
    const Settings s =
        FromIni("[general]\r\nport=" + c.port + "\r\n[USERS]\r\nTimeout=" + c.timeout + "\r\n");
    EXPECT_EQ(s.Port, c.wantPort) << c.port;
    EXPECT_EQ(s.Timeout, c.wantTimeout) << c.timeout;
  }
}

// The defaults are 32, 10 and 20. The third case shows a floor: connections and rate go no lower
// than 0, while a burst of 0 is raised to 1.
TEST(Settings, TheLimitsPerAddressHaveTheirDefaultsAndNoNegativeValues) {
  struct Case {
    std::string text;
    int32_t connections, rate, burst;
  };
  const Case cases[] = {
      {"", 32, 10, 20},
      {"[Limits]\r\nConnections per address=4\r\nConnection rate per address=2\r\n"
       "Connection burst per address=3\r\n",
       4, 2, 3},
      {"[Limits]\r\nConnections per address=-1\r\nConnection rate per address=-5\r\n"
       "Connection burst per address=0\r\n",
       0, 0, 1},
  };
  for (const auto& c : cases) {
    const Settings s = FromIni(c.text);
    EXPECT_EQ(s.ConnectionsPerAddress, c.connections) << c.text;
    EXPECT_EQ(s.ConnectionRatePerAddress, c.rate) << c.text;
    EXPECT_EQ(s.ConnectionBurstPerAddress, c.burst) << c.text;
  }
}

// An empty value stays empty rather than becoming "My KORU Chat". Outer double quotes are removed
// and the spaces inside them are kept.
TEST(Settings, AnEmptyChatnameIsNotTheDefault) {
  EXPECT_EQ(FromIni("[General]\nChatname=\n").Chatname, "");
  EXPECT_EQ(FromIni("[General]\nChatname=\"  My Chat \"\n").Chatname, "  My Chat ");
}

// The UPDATE INTERVAL key goes to BannerInterval and not into the list, and a banner with an empty
// target is dropped. IPList is split at commas with the spaces trimmed, and an Only registered
// users value of 2 reads as true.
TEST(Settings, BannersLoseTheirIntervalAndEmptyTargets) {
  const Settings s = FromIni(
      "[Banners]\nUPDATE INTERVAL=30\nhttp://a/1.gif=http://a\nhttp://a/2.gif=\nhttp://a/3.gif=x\n"
      "[Users]\nIPList=A10.0.0.1, D10.*.*.*\nOnly registered users=2\nRegistration password=-937220471\n");
  EXPECT_EQ(s.BannerInterval, 30);
  EXPECT_EQ(s.BannerList, (ProfileEntries{{"http://a/1.gif", "http://a"}, {"http://a/3.gif", "x"}}));
  EXPECT_EQ(s.UserIPList, (std::vector<std::string>{"A10.0.0.1", "D10.*.*.*"}));
  EXPECT_TRUE(s.OnlyRegistered);
  EXPECT_EQ(s.RegistrationPassword, -937220471);
}

// A value is split at its first comma: colour before it, topic after it, even if the topic holds
// more commas. A value without a comma is all colour. A colour that is not six hex digits (five
// digits, or "GG") becomes FFFFFF.
TEST(SystemRooms, ColourAndTopicComeFromTheValue) {
  struct Case {
    std::string value, colour, topic;
  };
  const Case cases[] = {
      {"FF0000,Welcome, all", "FF0000", "Welcome, all"},
      {"FF0000", "FF0000", ""},
      {"ff00aa,x", "ff00aa", "x"},
      {"12345,Hi", "FFFFFF", "Hi"},
      {"GG0000,Hi", "FFFFFF", "Hi"},
      {"Hello", "FFFFFF", ""},
      {"A long value without a comma", "FFFFFF", ""},
  };
  for (const auto& c : cases) {
    Settings s = FromIni("[System rooms]\nRoom=" + c.value + "\n");
    // The harness creates the system room from the settings, so the room exists before any client
    // connects.
    EngineHarness h(s);
    ASSERT_EQ(h.state().Rooms.size(), 1u) << c.value;
    const TRoom& room = *h.state().Rooms.begin()->Value;
    EXPECT_EQ(room.Colour, c.colour) << c.value;
    EXPECT_EQ(room.Topic, c.topic) << c.value;
    EXPECT_TRUE(room.SystemRoom);
    EXPECT_EQ(RosterOnEntry(h, "Room"), std::vector<std::string>{"newcomer 0"})
        << "nobody owns a system room";
  }
}

// "Lobby" and "LOBBY" make one room. It keeps the first value's topic "first" but is spelled as
// the later key, and "Empty=" creates nothing.
TEST(SystemRooms, KeysDifferingInCaseMakeOneRoomAndEmptyValuesNone) {
  Settings s = FromIni("[System rooms]\nLobby=FF0000,first\nEmpty=\nOther=00FF00,o\nLOBBY=0000FF,second\n");
  EngineHarness h(s);
  std::vector<std::string> names;
  for (const auto& entry : h.state().Rooms) names.push_back(entry.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"LOBBY", "Other"}));
  // Rooms are looked up without regard to letter case.
  EXPECT_EQ(h.state().Rooms.Find("lobby")->Value->Topic, "first");
  EXPECT_EQ(CountSystemRooms(h.state()), 2);
  // Create refuses a name that exists in another case, returns nullptr and adds no room.
  EXPECT_EQ(TRoom::Create(h.state(), "lobby"), nullptr);  // "The room already exists."
  EXPECT_EQ(h.state().Rooms.size(), 2u);
}

// Entries are tried in order, and the first whose pattern matches allows (A) or denies (D); the
// letter may be either case. Patterns are compared part by part as text. "192.168.*" and a
// five-part pattern match nothing, and "001" is not "1". Entries with another letter, an empty
// entry and a bare "D" are passed over.
TEST(IPList, FirstMatchingEntryDecides) {
  struct Case {
    std::vector<std::string> list;
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "1.2.3.4", true},
      {{"D10.*.*.*"}, "10.1.2.3", false},
      {{"D10.*.*.*"}, "11.1.2.3", true},
      {{"A10.0.0.1", "D10.*.*.*"}, "10.0.0.1", true},
      {{"A10.0.0.1", "D10.*.*.*"}, "10.0.0.2", false},
      {{"D*.*.*.*"}, "8.8.8.8", false},
      {{"d192.168.1.5"}, "192.168.1.5", false},
      {{"D192.168.*"}, "192.168.1.5", true},
      {{"D192.168.001.5"}, "192.168.1.5", true},
      {{"X192.168.1.5", "D*.*.*.*"}, "192.168.1.5", true},
      {{"D"}, "1.2.3.4", true},
      {{"", "D1.2.3.4"}, "1.2.3.4", false},
      {{"D1.2.3.4.5"}, "1.2.3.4", true},
      {{"a*.*.*.*", "D*.*.*.*"}, "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    std::string entries;
    for (const auto& e : c.list) entries += e + " ";
    // The entries are joined only to name the failing list in the message.
    EXPECT_EQ(MatchIPList(c.address, c.list, true), c.allowed) << entries << "for " << c.address;
  }
  // The third argument is the answer when no entry matches: an empty list with true allows, and
  // here only an X entry with false denies.
  EXPECT_FALSE(MatchIPList("1.2.3.4", {"X1.2.3.4"}, false));
}

// CR LF, a lone CR and a lone LF each end a line. A final line end adds no empty line, so
// "a\r\n\r\n" gives "a" and "".
TEST(WelcomeText, SplitsAtEveryKindOfLineEndAndStopsAtAZeroByte) {
  EXPECT_EQ(SplitWelcomeLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitWelcomeLines("a\r\n\r\n"), (std::vector<std::string>{"a", ""}));
  // The explicit length 7 keeps the zero byte in the string, and the text is cut there.
  EXPECT_EQ(SplitWelcomeLines(std::string("a\nb\0c\nd", 7)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitWelcomeLines("").empty());
  // LoadWelcomeText returns false both for a missing file and for a directory.
  EXPECT_FALSE(LoadWelcomeText("/nonexistent/welcome.txt"));
  EXPECT_FALSE(LoadWelcomeText("/tmp"));
}

class Log : public ::testing::Test {
 protected:
  // The file is read in binary mode so that CR LF reaches the checks unchanged.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempFolder folder;
  // folder is declared before dir, so it is built first and Dir() is called on a constructed
  // object.
  std::string dir = folder.Dir();
};

TEST_F(Log, NamesTheFileAfterTheStartTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so these values are 2003-05-17.
  t.tm_year = 103, t.tm_mon = 4, t.tm_mday = 17, t.tm_hour = 14, t.tm_min = 3, t.tm_sec = 9;
  EXPECT_EQ(LogFileName(t), "KORU 3-Server Logfile - 2003-05-17 14.03.09.txt");
}

TEST_F(Log, WritesStampedLinesAndCreatesTheFileAgainWhenDeleted) {
  const std::string path = dir + "/log.txt";
  FileLog log(path);
  log.WriteLog("first");
  // Deleting the file between writes shows that the next write creates it anew, holding only the
  // second line.
  std::filesystem::remove(path);
  // The CR LF inside this message must come out as the text \x0D\x0A, so that a message cannot
  // start a stamped line of its own.
  log.WriteLog("second\r\n[2000.01.01 00:00:00] forged");
  const std::string text = Read(path);
  // "[yyyy.mm.dd hh:nn:ss] " then the message, CR LF.
  ASSERT_EQ(text.size(), 22 + std::string("second\\x0D\\x0A[2000.01.01 00:00:00] forged\r\n").size());
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text[5], '.');
  EXPECT_EQ(text[14], ':');
  EXPECT_EQ(text.substr(20, 2), "] ");
  EXPECT_EQ(text.substr(22), "second\\x0D\\x0A[2000.01.01 00:00:00] forged\r\n");
}

TEST_F(Log, AFailedWriteIsReportedAndNotFatal) {
  testing::internal::CaptureStdout();
  // The folder does not exist, so the write fails. The failure is printed to stdout and no
  // exception leaves the call.
  FileLog(dir + "/missing/log.txt").WriteLog("lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not write the Log file.\n");
  // The literal is split so that "\x7F" is not read together with the following b as one hex
  // escape. Bytes 0x01 and 0x7F are escaped, while 0xE9 passes unchanged.
  EXPECT_EQ(EscapeForLog("a\x01\x7F"
                         "b\xE9"),
            "a\\x01\\x7Fb\xE9");
}

}  // namespace
}  // namespace koru::test
