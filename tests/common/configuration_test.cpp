// The console's configuration model: reading koru3srv.ini with the server's
// defaults, and writing it back in memory with the very bytes that writing
// it key by key, re-reading the file before each key, gives.
#include "configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "system_room_value.h"

namespace koru {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Parses the text with the console's profile limits, the same limits the write tests use, so
// reading and writing see one file the same way.
Configuration Read(const std::string& text) {
  return ReadConfiguration(ProfileFile::FromText(text, kConsoleProfileLimits));
}

// ---------------------------------------------------------------------------
// Reading

TEST(SystemRoomValue, ColourBeforeASeventhCharacterCommaAndTheTopicAfterTheFirstComma) {
  const struct {
    const char* Value;
    const char* Colour;
    const char* Topic;
  } cases[] = {
      {"FF0000,Welcome, all", "FF0000", "Welcome, all"},
      {"FF0000", "FF0000", ""},
      {"ff00aa,", "ff00aa", ""},
      {"GG0000,Hi", "GG0000", "Hi"},  // the digits are not tested here
      {"12345,Hi", "", "Hi"},
      {"1234567,Hi", "", "Hi"},
      {"1234567", "", ""},
      {"Hello", "", ""},
      {"Lobby,Welcome", "", "Welcome"},
      {",x", "", "x"},
      {"", "", ""},
  };
  // A colour is taken only when exactly six characters come before the first comma or the end, and
  // they are not checked as hex digits. Everything after the first comma is the topic, commas
  // included, so "Lobby,Welcome" has no colour but keeps its topic.
  for (const auto& c : cases) {
    const SystemRoomValue parsed = ParseSystemRoomValue(c.Value);
    EXPECT_EQ(parsed.Colour, c.Colour) << c.Value;
    EXPECT_EQ(parsed.Topic, c.Topic) << c.Value;
  }
  // The text always joins colour and topic with a comma, even when one is empty, so it parses back
  // into the same pair.
  EXPECT_EQ(SystemRoomValueText("", "Hi, all"), ",Hi, all");
  EXPECT_EQ(SystemRoomValueText("0000FF", ""), "0000FF,");
}

TEST(ReadConfiguration, MissingKeysTakeTheServersDefaults) {
  // An empty file, sections without keys, and keys whose values cannot be used: "abc" for Timeout
  // and an empty Port both fall back to the defaults instead of reading as zero.
  for (const char* text : {"", "[General]\r\n[Users]\r\n", "[Users]\r\nTimeout=abc\r\nPort=\r\n"}) {
    const Configuration c = Read(text);
    EXPECT_EQ(c.Chatname, "My KORU Chat") << text;
    EXPECT_EQ(c.Port, 1995) << text;
    EXPECT_EQ(c.BindTo, "*") << text;
    EXPECT_EQ(c.MaxUserRooms, -1) << text;
    EXPECT_EQ(c.CuiFile, "") << text;
    EXPECT_EQ(c.RegistrationDigest, 0) << text;
    EXPECT_FALSE(c.OnlyRegistered) << text;
    EXPECT_EQ(c.MaxUsers, 0) << text;
    EXPECT_EQ(c.IPList, "") << text;
    EXPECT_EQ(c.Timeout, 15) << text;
    EXPECT_TRUE(c.SystemRooms.empty()) << text;
    EXPECT_EQ(c.UpdateInterval, 0) << text;
    EXPECT_TRUE(c.Banners.empty()) << text;
  }
}

TEST(ReadConfiguration, KeysThatArePresentAreReadAsWritten) {
  const Configuration c = Read(
      "[General]\r\nChatname=\r\nPort=0x7CB\r\nBindTo=127.0.0.1\r\nMaximum number of user rooms=0\r\n"
      "CUI file=online.txt\r\n"
      "[Users]\r\nRegistration password=-937220471\r\nOnly registered users=2\r\n"
      "Maximum number of users=-1\r\nIPList=A1.*,D2.*\r\nTimeout=0\r\n");
  EXPECT_EQ(c.Chatname, "") << "an empty name stays empty";
  // Port is written as 0x7CB in the text and reads as 1995, so hex values are accepted for this
  // key.
  EXPECT_EQ(c.Port, 1995);
  EXPECT_EQ(c.BindTo, "127.0.0.1");
  EXPECT_EQ(c.MaxUserRooms, 0);
  EXPECT_EQ(c.CuiFile, "online.txt");
  EXPECT_EQ(c.RegistrationDigest, -937220471);
  // The file says 2, and it reads as true.
  EXPECT_TRUE(c.OnlyRegistered);
  EXPECT_EQ(c.MaxUsers, -1);
  EXPECT_EQ(c.IPList, "A1.*,D2.*");
  EXPECT_EQ(c.Timeout, 0) << "a Timeout of 0 in the file stays 0";
}

TEST(ReadConfiguration, SystemRoomsInFileOrderWithRepeatedKeys) {
  const Configuration c = Read(
      "[System rooms]\r\nLobby=Lobby,Welcome\r\nBlue=0000FF,Blue, cold room\r\nRed=FF0000\r\n"
      "blue=00FF00,later\r\nEmpty=\r\n");
  const std::vector<std::vector<std::string>> expected = {{"Lobby", "", "Welcome"},
                                                          {"Blue", "0000FF", "Blue, cold room"},
                                                          {"Red", "FF0000", ""},
                                                          {"blue", "0000FF", "Blue, cold room"},
                                                          {"Empty", "", ""}};
  std::vector<std::vector<std::string>> rooms;
  for (const SystemRoom& room : c.SystemRooms) rooms.push_back({room.Name, room.Colour, room.Topic});
  // Keys match case-blind. "blue" repeats "Blue", so that entry keeps its own spelling as its name
  // but takes the first occurrence's colour and topic; the rooms keep file order, duplicates and
  // the empty value included.
  EXPECT_EQ(rooms, expected) << "a repeated key reads its first occurrence's value";
}

TEST(ReadConfiguration, UpdateIntervalIsReadAsDecimalOnlyAndIsNoBanner) {
  const struct {
    const char* Value;
    int32_t Interval;
  } cases[] = {{"30", 30}, {"$1E", 0}, {"0x1E", 0}, {"abc", 0}, {" 7", 7}, {"-2", -2}};
  for (const auto& c : cases) {
    const Configuration config =
        Read(std::string("[Banners]\r\nhttp://a/1.png=http://click/1\r\nupdate INTERVAL=") + c.Value +
             "\r\nUpdate interval=99\r\nhttp://a/2.png=\r\n");
    // The interval is read as decimal only: "$1E" and "0x1E" give 0, a leading space is allowed
    // and a negative value is kept. The key matches in any case and only its first occurrence
    // counts, so the 99 is ignored.
    EXPECT_EQ(config.UpdateInterval, c.Interval) << c.Value;
    // Neither interval key is counted as a banner, so exactly the two image keys remain.
    ASSERT_EQ(config.Banners.size(), 2u) << c.Value;
    EXPECT_EQ(config.Banners[0].ImageUrl, "http://a/1.png");
    EXPECT_EQ(config.Banners[0].ClickUrl, "http://click/1");
    EXPECT_EQ(config.Banners[1].ImageUrl, "http://a/2.png");
    EXPECT_EQ(config.Banners[1].ClickUrl, "") << "a banner without target stays";
  }
}

// ---------------------------------------------------------------------------
// Writing: the same bytes as key by key

// The console's save as it used to be: every key written by its own profile
// write, the file read again before each one.
std::string WrittenKeyByKey(const std::string& file, const Configuration& c) {
  std::string text = file;
  // Each step parses the current text into a new ProfileFile, applies one change and turns it back
  // into text. This is the reference that WriteConfiguration must match byte for byte.
  const auto step = [&text](const std::function<void(ProfileFile&)>& change) {
    ProfileFile ini = ProfileFile::FromText(text, kConsoleProfileLimits);
    change(ini);
    text = ini.Text();
  };
  const auto write = [&step](const char* section, const std::string& key, const std::string& value) {
    step([&](ProfileFile& ini) { ini.Write(section, key, value); });
  };
  // The order of these writes is part of the reference, because WriteConfiguration is compared
  // against exactly this sequence.
  write("General", "Chatname", c.Chatname);
  write("General", "Port", std::to_string(c.Port));
  write("General", "BindTo", c.BindTo);
  write("General", "Maximum number of user rooms", std::to_string(c.MaxUserRooms));
  write("General", "CUI file", c.CuiFile);
  write("Users", "Registration password", std::to_string(c.RegistrationDigest));
  write("Users", "Only registered users", c.OnlyRegistered ? "1" : "0");
  write("Users", "Maximum number of users", std::to_string(c.MaxUsers));
  write("Users", "IPList", c.IPList);
  write("Users", "Timeout", std::to_string(c.Timeout));
  // The rooms section is erased before the rooms are written, so only the rooms of the
  // configuration remain.
  step([](ProfileFile& ini) { ini.EraseSection("System rooms"); });
  for (const SystemRoom& room : c.SystemRooms)
    write("System rooms", room.Name, room.Colour + "," + room.Topic);
  step([](ProfileFile& ini) { ini.EraseSection("Banners"); });
  // The banner section is rebuilt the same way: the update interval first, then one key per image
  // URL with the click URL as its value.
  write("Banners", "Update interval", std::to_string(c.UpdateInterval));
  for (const Banner& banner : c.Banners) write("Banners", banner.ImageUrl, banner.ClickUrl);
  return text;
}

// Covers a comment line, a repeated key with other case and spaces, unknown keys, an unusable
// Timeout, a lower-case second Users header and a second rooms section; the in-memory write must
// handle each of them exactly as the key-by-key writes do.
const char kHandWritten[] =
    "; written by hand\r\n"
    "[General]\r\n"
    "Chatname=Caf\xE9 Chat\r\n"
    "Port=0x7CB\r\n"
    "  port = 2000  \r\n"  // a repeated key: the first one is read and written
    "Extra=keep me\r\n"
    "\r\n"
    "[System rooms]\r\n"
    "Lobby=Lobby,Welcome\r\n"
    "LOBBY=FF0000,again\r\n"
    "Blue=0000FF,Blue, cold room\r\n"
    "\r\n"
    "[Users]\r\n"
    "; a comment inside a section\r\n"
    "Registration password=-937220471\r\n"
    "Timeout=abc\r\n"
    "Welcome=stays\r\n"
    "[Banners]\r\n"
    "http://a/1.png=http://click/1\r\n"
    "UPDATE INTERVAL=30\r\n"
    "[Other]\r\n"
    "Key=Value\r\n"
    "[users]\r\n"  // a second header of the same section
    "Timeout=7\r\n"
    "[System rooms]\r\n"
    "Late=00FF00,second section\r\n";

std::string ThousandRooms() {
  std::string text = "[General]\r\nPort=1995\r\n[System rooms]\r\n";
  for (int i = 0; i < 1000; ++i)
    text += "Room" + std::to_string(i) + "=FF00" + std::to_string(i % 10) + "0,topic\r\n";
  return text + "[Other]\r\nKey=Value\r\n";
}

TEST(WriteConfiguration, GivesTheBytesOfTheKeyByKeyWrites) {
  Configuration changed;
  changed.Chatname = "Night owls";
  changed.Port = 2001;
  changed.MaxUserRooms = 5;
  changed.OnlyRegistered = true;
  changed.IPList = "A1.*,D2.*";
  changed.Timeout = 0;
  changed.SystemRooms = {
      {"Games", "FFFFFF", "Play, here"}, {"GAMES", "00FF00", "later wins"}, {"Hall", "", ""}};
  changed.UpdateInterval = -1;
  // Two banners in a set order, one without a click target, with the interval set to -1.
  changed.Banners = {{"http://b/2.PNG", ""}, {"http://b/1.png", "http://x"}};

  const std::vector<std::pair<const char*, std::string>> files = {
      {"no file", ""},
      {"hand written", kHandWritten},
      {"thousand rooms", ThousandRooms()},
      {"bare line feeds, no last line end", "[General]\nPort=1\n\n[Users]\nTimeout=3"},
      {"lines without equals signs", "garbage\r\n[General]\r\nno equals here\r\nPort=1\r\n"},
  };
  // Files with bare line feeds and no final line end, and files with lines that have no equals
  // sign, are included to cover unusual layouts.
  for (const auto& [name, file] : files) {
    const Configuration asRead = Read(file);
    // Each file is written back both with the configuration as read and with the changed one.
    for (const Configuration* c : {&asRead, static_cast<const Configuration*>(&changed)}) {
      ProfileFile ini = ProfileFile::FromText(file, kConsoleProfileLimits);
      WriteConfiguration(*c, ini);
      EXPECT_EQ(ini.Text(), WrittenKeyByKey(file, *c)) << name << (c == &asRead ? ", as read" : ", changed");
    }
  }
}

TEST(WriteConfiguration, AThousandRoomsComeBackInOrder) {
  const Configuration c = Read(ThousandRooms());
  ASSERT_EQ(c.SystemRooms.size(), 1000u);
  ProfileFile ini = ProfileFile::FromText(ThousandRooms(), kConsoleProfileLimits);
  WriteConfiguration(c, ini);
  // Reading the written text again must give the same 1000 rooms in the same order.
  const Configuration again = Read(ini.Text());
  ASSERT_EQ(again.SystemRooms.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(again.SystemRooms[i].Name, c.SystemRooms[i].Name);
    EXPECT_EQ(again.SystemRooms[i].Colour, c.SystemRooms[i].Colour);
  }
  // The section after the rooms must survive the rewrite.
  EXPECT_EQ(ini.Value("Other", "Key"), "Value");
}

TEST(WriteConfiguration, WebOriginsAreKeptAndAnEmptyListAddsNoSection) {
  const Configuration c =
      Read("[Web]\r\nPort=8080\r\nOrigins=chat.example.org, https://chat.example.org\r\n");
  EXPECT_EQ(c.WebOrigins, "chat.example.org, https://chat.example.org");
  ProfileFile ini =
      ProfileFile::FromText("[Web]\r\nPort=8080\r\nOrigins=old.example\r\n", kConsoleProfileLimits);
  // Origins are replaced in place, and the other keys of the Web section stay.
  WriteConfiguration(c, ini);
  EXPECT_EQ(ini.Value("Web", "Origins"), "chat.example.org, https://chat.example.org");
  EXPECT_EQ(ini.Value("Web", "Port"), "8080");
  Configuration cleared = c;
  cleared.WebOrigins.clear();
  WriteConfiguration(cleared, ini);
  // Writing a cleared list keeps the key with an empty value.
  EXPECT_EQ(ini.Value("Web", "Origins"), "") << "a cleared list is written empty: the server's own names";
  ProfileFile bare = ProfileFile::FromText("[General]\r\nPort=1\r\n", kConsoleProfileLimits);
  WriteConfiguration(Read(""), bare);
  // Value returns nullopt here: a file without a Web section gets none from an empty list.
  EXPECT_FALSE(bare.Value("Web", "Origins").has_value());
}

// ---------------------------------------------------------------------------
// Saving

class ConfigurationSave : public ::testing::Test {
 protected:
  TempFolder folder;
  // Initialised from folder, which works only because folder is declared first and so is built
  // first.
  const std::string path = folder / "koru3srv.ini";
};

TEST_F(ConfigurationSave, WritesTheFileOnceWithTheInMemoryResult) {
  WriteFile(path, kHandWritten);
  Configuration c = Read(kHandWritten);
  c.Port = 2002;
  // The save must give the same bytes as WriteConfiguration applied to the file's old text, and
  // leave only the ini in the folder.
  ASSERT_TRUE(SaveConfiguration(c, path));
  ProfileFile expected = ProfileFile::FromText(kHandWritten, kConsoleProfileLimits);
  WriteConfiguration(c, expected);
  EXPECT_EQ(ReadFile(path), expected.Text());
  EXPECT_THAT(folder.Names(), ::testing::ElementsAre("koru3srv.ini")) << "no temporary file is left";
}

TEST_F(ConfigurationSave, ALinkedFileIsSavedAtItsTargetWithItsMode) {
  const std::string target = folder / "real.ini";
  WriteFile(target, "[General]\r\nPort=1\r\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // The link and the target are both in the folder, so the relative link resolves.
  ASSERT_EQ(symlink("real.ini", path.c_str()), 0);
  ASSERT_TRUE(SaveConfiguration(Configuration{}, path));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Writing through the link updates the target, leaves the link a link and keeps the target's
  // 0640 mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Configuration{} carries the default Timeout of 15, which proves the new content reached the
  // target.
  EXPECT_EQ(Read(ReadFile(target)).Timeout, 15);
}

TEST_F(ConfigurationSave, AFolderInTheFilesPlaceFailsAndStays) {
  // A folder in the file's place makes the save fail.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  errno = 0;
  EXPECT_FALSE(SaveConfiguration(Configuration{}, path));
  // The failure is reported through errno, and the folder stays without a temporary file beside
  // it.
  EXPECT_NE(errno, 0);
  EXPECT_THAT(folder.Names(), ::testing::ElementsAre("koru3srv.ini"));
}

}  // namespace
}  // namespace koru
