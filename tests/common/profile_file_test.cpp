/*
 * Tests ProfileFile, which reads and writes INI-style text made of [section] headers and key=value
 * lines. It also tests ParseNumber and the comma text split and join. Reading finds sections and
 * keys case-blind, trims blanks and one pair of enclosing quotes, takes the first of repeated
 * keys, and cuts values and key lists to the sizes given by a ProfileLimits. Writing edits the
 * kept text, so untouched lines and their line endings survive. Saving writes a new file beside
 * the target and puts it in the target's place, following symbolic links and keeping mode and
 * owner; Prepare and PendingSave::Commit split that save in two.
 */
#include "profile_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace koru {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// The number rule

TEST(ParseNumber, ReadsDecimalAndDollarHexNumbers) {
  // Accepted forms: optional leading blanks, then either an optional sign and decimal digits, or a
  // dollar sign and at most eight hex digits. The hex digits are taken as a 32-bit pattern, so
  // $FFFFFFFF is -1 and $80000000 is INT32_MIN. Leading zeros never count against the range, so 21
  // digits can still read as 42.
  const struct {
    const char* Text;
    int32_t Value;
  } cases[] = {
      {"0", 0},
      {"1995", 1995},
      {"0001995", 1995},
      {"   1995", 1995},
      {"+5", 5},
      {"-5", -5},
      {"  -5", -5},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"000000000000000000042", 42},
      {"$7CB", 1995},
      {"$7cb", 1995},
      {"  $7Cb", 1995},
      {"$0", 0},
      {"$00000010", 16},
      {"$7FFFFFFF", INT32_MAX},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"$ffffffff", -1},
      {"$FFFFFFFE", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.Text + "\"");
    EXPECT_EQ(ParseNumber(c.Text), c.Value);
  }
}

// Any of these gives nullopt rather than a partial value. That includes trailing text or blanks, a
// sign combined with the dollar form, nine hex digits even when the extra one is a leading zero,
// and decimals outside the int32 range.
TEST(ParseNumber, EverythingElseIsNoNumber) {
  const char* cases[] = {
      "",            // empty
      " ",           // blanks only
      "+",           // sign without digits
      "-",           //
      "$",           // dollar without digits
      " $",          //
      "1995x",       // trailing garbage
      "1995 ",       // trailing blank
      "19 95",       // blank inside
      "x1995",       //
      "- 5",         // blank after the sign
      "+-5",         // two signs
      "5-",          //
      "1e3",         //
      "0x7CB",       // the 0x form belongs to the profile reader only
      "$-5",         // sign after the dollar
      "-$5",         // sign before the dollar
      "$G",          //
      "$7CBx",       //
      "$100000000",  // nine hex digits
      "$000000001",  // nine hex digits, even with leading zeros
      "2147483648",  // one past the top
      "-2147483649",
      "99999999999999999999",
      "-99999999999999999999",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    EXPECT_EQ(ParseNumber(text), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST(ProfileRead, FirstEqualsSignEndsTheKey) {
  // Only the first equals sign splits the line, so a=b=c is key a with value b=c, and no key a=b
  // exists. A URL with = in its query stays whole.
  const auto p = ProfileFile::FromText("[S]\r\na=b=c\r\nurl=http://x/?q=1\r\n");
  EXPECT_EQ(p.Value("S", "a"), "b=c");
  EXPECT_EQ(p.Value("S", "a=b"), std::nullopt);
  EXPECT_EQ(p.Value("S", "url"), "http://x/?q=1");
  EXPECT_THAT(p.SectionKeys("S"), ElementsAre("a", "url"));
}

TEST(ProfileRead, SectionsAndKeysAreCaseBlind) {
  // Lookups ignore case for both sections and keys, and the header and key with bytes above 0x7F
  // show that this folding is not limited to ASCII letters.
  const auto p = ProfileFile::FromText("[GeNeRaL]\r\nCHATNAME=Night owls\r\n[R\xC4UME]\r\n\xC9t\xE9=yes\r\n");
  EXPECT_EQ(p.Value("general", "chatname"), "Night owls");
  EXPECT_EQ(p.Value("GENERAL", "ChatName"), "Night owls");
  EXPECT_EQ(p.Value("r\xE4ume", "\xE9T\xC9"), "yes");
  EXPECT_EQ(p.Value("General", "Chatnam"), std::nullopt);
  EXPECT_EQ(p.Value("Genera", "Chatname"), std::nullopt);
}

TEST(ProfileRead, BlanksAroundKeysValuesAndHeadersAreDropped) {
  // Blanks are dropped around the header line, inside its brackets, around the key and around the
  // value, but a run of blanks inside a value stays.
  const auto p = ProfileFile::FromText(
      "  [ Users ]  \r\n"
      "   Maximum number of users   =   12   \r\n"
      "Chat name = My  chat \r\n");
  EXPECT_EQ(p.Value("Users", "Maximum number of users"), "12");
  EXPECT_EQ(p.Value("Users", "Chat name"), "My  chat");  // inner blanks stay
  EXPECT_THAT(p.SectionKeys("Users"), ElementsAre("Maximum number of users", "Chat name"));
}

// After outer blanks are trimmed, one pair of quotes is removed only when the first and last
// characters are the same quote mark and there are at least two of them. So a lone quote, mixed
// marks or an unmatched quote are kept as they are.
TEST(ProfileRead, OnePairOfEnclosingQuotesIsRemoved) {
  const struct {
    const char* Stored;
    const char* Read;
  } cases[] = {
      {"\"quoted\"", "quoted"},
      {"'single'", "single"},
      {"\" padded \"", " padded "},  // blanks inside the quotes stay
      {"  \"x\"  ", "x"},            // blanks outside them go first
      {"\"\"", ""},
      {"''", ""},
      {"\"\"twice\"\"", "\"twice\""},
      {"\"mixed'", "\"mixed'"},
      {"'mixed\"", "'mixed\""},
      {"\"", "\""},
      {"'", "'"},
      {"it's", "it's"},
      {"\"open", "\"open"},
      {"close\"", "close\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    const auto p = ProfileFile::FromText(std::string("[S]\r\nk=") + c.Stored + "\r\n");
    EXPECT_EQ(p.Value("S", "k"), c.Read);
  }
}

// Value returns nullopt only for a key that is absent; an empty value, blanks only or an empty
// quoted pair all read as "". ReadText falls back to its default in exactly the nullopt cases. A
// line before any header belongs to no section, so it is not General's Chatname.
TEST(ProfileRead, AbsentDiffersFromPresentButEmpty) {
  const auto p = ProfileFile::FromText(
      "Chatname=outside\r\n"  // before any header: in no section
      "[General]\r\n"
      "Chatname=\r\n"
      "CUI file=  \r\n"
      "Quoted=\"\"\r\n"
      "[Users]\r\n"
      "Timeout=5\r\n");
  const struct {
    const char* Section;
    const char* Key;
    std::optional<std::string> Value;
  } cases[] = {
      {"General", "Chatname", ""},          {"General", "CUI file", ""},           {"General", "Quoted", ""},
      {"General", "Timeout", std::nullopt},  // belongs to the next section
      {"General", "Port", std::nullopt},    {"Banners", "Chatname", std::nullopt}, {"Users", "Timeout", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Section) + "/" + c.Key);
    EXPECT_EQ(p.Value(c.Section, c.Key), c.Value);
    EXPECT_EQ(p.ReadText(c.Section, c.Key, "My KORU Chat"), c.Value.value_or("My KORU Chat"));
  }
}

TEST(ProfileRead, MissingFileReadsAsEmptyProfile) {
  TempFolder folder;
  // Loading a file that does not exist is no error: it gives an empty profile whose Text is "".
  const auto p = ProfileFile::Load(folder / "koru3srv.ini");
  EXPECT_EQ(p.Value("General", "Port"), std::nullopt);
  EXPECT_EQ(p.ReadInteger("General", "Port", 1995), 1995);
  EXPECT_EQ(p.ReadText("General", "Chatname", "My KORU Chat"), "My KORU Chat");
  EXPECT_THAT(p.SectionKeys("General"), IsEmpty());
  EXPECT_EQ(p.Text(), "");
}

TEST(ProfileRead, RepeatedKeyReadsItsFirstOccurrenceAndIsListedTwice) {
  // A lookup finds the first of repeated keys, case-blind. SectionKeys lists every line, each with
  // its own spelling.
  const auto p = ProfileFile::FromText("[General]\r\nPort=1996\r\nChatname=x\r\nPORT=1997\r\n");
  EXPECT_EQ(p.ReadInteger("General", "Port", 0), 1996);
  EXPECT_EQ(p.ReadInteger("General", "port", 0), 1996);
  EXPECT_THAT(p.SectionKeys("General"), ElementsAre("Port", "Chatname", "PORT"));
}

// The server limits cut a value to at most 1023 characters and the console limits to at most 2047.
// Shorter values come back whole.
TEST(ProfileRead, ValuesAreCutToTheProgramsBuffer) {
  const struct {
    ProfileLimits Limits;
    const char* Who;
    std::size_t Stored, Read;
  } cases[] = {
      {kServerProfileLimits, "server", 1022, 1022},   {kServerProfileLimits, "server", 1023, 1023},
      {kServerProfileLimits, "server", 1024, 1023},   {kServerProfileLimits, "server", 3000, 1023},
      {kConsoleProfileLimits, "console", 1024, 1024}, {kConsoleProfileLimits, "console", 2047, 2047},
      {kConsoleProfileLimits, "console", 2048, 2047}, {kConsoleProfileLimits, "console", 3000, 2047},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Who) + " " + std::to_string(c.Stored));
    std::string value;
    // The value cycles through a to z, so a cut at the wrong place shows up in the content and not
    // only in the length.
    for (std::size_t i = 0; i < c.Stored; ++i) value += static_cast<char>('a' + i % 26);
    const auto p = ProfileFile::FromText("[Users]\r\nIPList=" + value + "\r\n", c.Limits);
    EXPECT_EQ(p.ReadText("Users", "IPList", ""), value.substr(0, c.Read));
    EXPECT_EQ(p.Value("Users", "IPList"), value.substr(0, c.Read));
  }
}

TEST(ProfileRead, KeyListHoldsOnlyTheNamesThatFitItsBuffer) {
  // 2000 keys of five characters: each takes six bytes with its terminator, and
  // the list ends with one more. 1365 * 6 + 1 = 8191 fits 8192 bytes, 1366 don't.
  std::string text = "[Banners]\r\n";
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%04d", i);
    keys.emplace_back(key);
    text += keys.back() + "=x\r\n";
  }
  const auto server = ProfileFile::FromText(text, kServerProfileLimits).SectionKeys("Banners");
  EXPECT_EQ(server, std::vector<std::string>(keys.begin(), keys.begin() + 1365));
  // The console keeps all 2000 keys, so its key list has room for at least 2000 * 6 + 1 = 12001
  // bytes.
  const auto console = ProfileFile::FromText(text, kConsoleProfileLimits).SectionKeys("Banners");
  EXPECT_EQ(console, keys);
}

// Beyond the ParseNumber forms, ReadInteger also accepts 0x or 0X followed by one to eight hex
// digits, read as a 32-bit pattern. Quotes and blanks are removed before the number is read. Bare
// hex digits, a sign before 0x, 00x, and any text that fails the rule all give the default.
TEST(ProfileRead, IntegersFollowTheProfileNumberRule) {
  const int32_t kDefault = 77;
  const struct {
    std::optional<std::string> Stored;  // nothing: the key is absent
    int32_t Read;
  } cases[] = {
      {"1995", 1995},
      {"0x7CB", 1995},
      {"0X7cb", 1995},
      {"$7CB", 1995},
      {"1995   ", 1995},  // blanks around the value are dropped
      {"   12", 12},
      {"+5", 5},
      {"-5", -5},
      {"-1", -1},
      {"FFFFFFFF", kDefault},
      {"$FFFFFFFF", -1},
      {"0xFFFFFFFF", -1},
      {"0x80000000", INT32_MIN},
      {"0x5", 5},
      {"'1995'", 1995},  // quotes go before the number is read
      {"\"0x10\"", 16},
      {"1995x", kDefault},
      {"abc", kDefault},
      {"", kDefault},
      {"0x", kDefault},  // too short to be a hex number
      {"00x5", kDefault},
      {"-0x5", kDefault},
      {"0x1FFFFFFFF", kDefault},  // nine hex digits
      {"2147483647", INT32_MAX},
      {"2147483648", kDefault},
      {"-2147483648", INT32_MIN},
      {"-2147483649", kDefault},
      {"12 34", kDefault},
      {std::nullopt, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored ? "\"" + *c.Stored + "\"" : std::string("absent"));
    const auto p =
        ProfileFile::FromText(c.Stored ? "[General]\r\nPort=" + *c.Stored + "\r\n" : "[General]\r\n");
    EXPECT_EQ(p.ReadInteger("General", "Port", kDefault), c.Read);
  }
}

TEST(ProfileRead, BooleansAreIntegersWhereAnyNonZeroIsTrue) {
  const struct {
    std::optional<std::string> Stored;
    std::optional<bool> Read;  // nothing: the default
  } cases[] = {
      {"1", true},    {"0", false},   {"2", true},        {"-1", true}, {"$0", false},
      {"0x0", false}, {"0x10", true}, {" 1 ", true},      {"yes", {}},  {"true", {}},
      {"", {}},       {"1x", {}},     {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored ? "\"" + *c.Stored + "\"" : std::string("absent"));
    // This text has no line ending after its last line; that line must still be read.
    const auto p =
        ProfileFile::FromText(c.Stored ? "[Users]\r\nOnly registered users=" + *c.Stored : "[Users]\r\n");
    // Both defaults are tried, so a result that merely equals the default can't pass by chance.
    for (bool fallback : {false, true}) {
      EXPECT_EQ(p.ReadBool("Users", "Only registered users", fallback), c.Read.value_or(fallback))
          << "default " << fallback;
    }
  }
}

// Blank lines and lines without an equals sign are not keys; keys come in file order. A section
// that is missing gives an empty list.
TEST(ProfileRead, SectionKeysComeInFileOrderAndSkipLinesWithoutEquals) {
  const auto p = ProfileFile::FromText(
      "[Banners]\r\n"
      "Update interval=30\r\n"
      "just a line\r\n"
      "\r\n"
      "http://a/b.gif=http://a/\r\n"
      "empty=\r\n"
      "[Other]\r\n"
      "x=1\r\n");
  EXPECT_THAT(p.SectionKeys("banners"), ElementsAre("Update interval", "http://a/b.gif", "empty"));
  EXPECT_THAT(p.SectionKeys("Missing"), IsEmpty());
}

// Keys that differ only in case make one entry. Its position is that of the first occurrence, its
// spelling that of the last, and its value is what a lookup reads, which is the first occurrence.
// Keys whose value reads as empty after trimming and unquoting are left out.
TEST(ProfileRead, SectionEntriesHoldOneEntryPerKeyWithANonEmptyValue) {
  const auto p = ProfileFile::FromText(
      "[System rooms]\r\n"
      "Lobby=FF0000,Welcome, all\r\n"
      "Empty=\r\n"
      "HELP=00FF00,Help\r\n"
      "Blank=   \r\n"
      "help=0000FF,Other\r\n"  // same key as HELP: one entry, HELP's value, this case
      "Quoted=''\r\n"
      "lobby=\r\n"  // same key as Lobby: reads Lobby's value, so Lobby stays
      "Next=123456,x\r\n");
  EXPECT_THAT(p.SectionEntries("System rooms"),
              ElementsAre(std::pair<std::string, std::string>("lobby", "FF0000,Welcome, all"),
                          std::pair<std::string, std::string>("help", "00FF00,Help"),
                          std::pair<std::string, std::string>("Next", "123456,x")));
  EXPECT_THAT(p.SectionEntries("Banners"), IsEmpty());
}

TEST(ProfileRead, SectionEntriesOfTheConsoleSeeLongerValues) {
  const std::string target(1500, 't');
  const std::string text = "[Banners]\r\nhttp://a/b.gif=" + target + "\r\n";
  // SectionEntries cuts values by the same limits as Value: 1500 characters become 1023 for the
  // server and stay whole for the console.
  const auto server = ProfileFile::FromText(text, kServerProfileLimits).SectionEntries("Banners");
  const auto console = ProfileFile::FromText(text, kConsoleProfileLimits).SectionEntries("Banners");
  ASSERT_EQ(server.size(), 1u);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(server[0].second, target.substr(0, 1023));
  EXPECT_EQ(console[0].second, target);
}

// ---------------------------------------------------------------------------
// Comma text

TEST(CommaText, SplitsIntoEntries) {
  // Blanks and control bytes separate entries, and a run of them around one comma is one
  // separator; each further comma adds an empty entry. Quotes at the start of an entry protect
  // blanks and commas, and a doubled quote inside them is one quote. A quote later in an entry is
  // an ordinary character.
  const struct {
    std::string Text;
    std::vector<std::string> Entries;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"A127.0.0.1", {"A127.0.0.1"}},
      {"A1.2.*,D*", {"A1.2.*", "D*"}},
      {"  A1, D2 ,D3", {"A1", "D2", "D3"}},  // blanks around entries go
      {"A1 D2", {"A1", "D2"}},               // a blank separates too
      {"A1 , D2", {"A1", "D2"}},             // blanks then one comma: one separator
      {"A1\tD2\x01Z3", {"A1", "D2", "Z3"}},  // control bytes are blanks
      {"\x01\x02\x1F A1", {"A1"}},           // leading control bytes skipped
      {"A1,,D2", {"A1", "", "D2"}},          // two commas: an empty entry
      {"A1, ,D2", {"A1", "", "D2"}},
      {",A1", {"", "A1"}},
      {"A1,,,D2", {"A1", "", "", "D2"}},
      {"\"a b\",c", {"a b", "c"}},                    // quotes keep blanks
      {"\"x,y\",z", {"x,y", "z"}},                    // and commas
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},  // doubled quote is one
      {"\"\",x", {"", "x"}},                          // empty quoted entry
      {"\"a\"b", {"a", "b"}},                         // text after the quote starts a new entry
      {"a\"b\",c", {"a\"b\"", "c"}},                  // a quote inside an entry is a character
      {"D10.0.0.\xE9", {"D10.0.0.\xE9"}},             // bytes above 0x7F are characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.Text + "\"");
    EXPECT_EQ(SplitCommaText(c.Text), c.Entries);
  }
}

// Join puts plain commas between entries. An empty list joins to "" and splits back to an empty
// list. Only entries without blanks, commas or quotes are shown to round-trip.
TEST(CommaText, JoinsWithCommasAndSplitsBack) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"A127.0.0.1"},
      {"A10.*", "D10.0.0.*", "A*"},
  };
  const char* joined[] = {"", "A127.0.0.1", "A10.*,D10.0.0.*,A*"};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(joined[i]);
    EXPECT_EQ(JoinCommaText(lists[i]), joined[i]);
    EXPECT_EQ(SplitCommaText(JoinCommaText(lists[i])), lists[i]);
  }
}

// ---------------------------------------------------------------------------
// Writing

class ProfileWrite : public ::testing::Test {
 protected:
  // The duplicate Timeout and the blank lines at the end of sections are there to show which line
  // a write changes and where new lines go.
  static constexpr const char* kText =
      "[General]\r\n"
      "Chatname=Old\r\n"
      "Port=1995\r\n"
      "\r\n"
      "[Users]\r\n"
      "Timeout=15\r\n"
      "Timeout=99\r\n"
      "\r\n"
      "\r\n"
      "[Banners]\r\n"
      "Update interval=5\r\n";
  ProfileFile p = ProfileFile::FromText(kText);
};

TEST_F(ProfileWrite, TextOfAnUnchangedProfileIsTheFile) {
  // An unchanged profile gives back exactly the text it was built from.
  EXPECT_EQ(p.Text(), kText);
}

TEST_F(ProfileWrite, ReplacesTheFirstOccurrenceOfAKey) {
  // Only the first Timeout line is replaced; the second keeps 99.
  p.Write("Users", "Timeout", "20");
  EXPECT_EQ(p.Text(),
            "[General]\r\n"
            "Chatname=Old\r\n"
            "Port=1995\r\n"
            "\r\n"
            "[Users]\r\n"
            "Timeout=20\r\n"
            "Timeout=99\r\n"
            "\r\n"
            "\r\n"
            "[Banners]\r\n"
            "Update interval=5\r\n");
}

// Matching ignores case, and the headers keep their original spelling, so neither [GENERAL] nor
// [users] appears. The key's spelling may be either, hence StrCaseEq.
TEST_F(ProfileWrite, FindsSectionAndKeyCaseBlind) {
  p.Write("GENERAL", "chatname", "New");
  p.Write("users", "TIMEOUT", "7");
  EXPECT_EQ(p.Value("General", "Chatname"), "New");
  EXPECT_EQ(p.ReadInteger("Users", "Timeout", 0), 7);
  EXPECT_THAT(p.SectionKeys("General"), ElementsAre(::testing::StrCaseEq("Chatname"), "Port"));
  EXPECT_THAT(p.SectionKeys("Users"), ::testing::SizeIs(2));
  EXPECT_EQ(p.Text().find("[GENERAL]"), std::string::npos);
  EXPECT_EQ(p.Text().find("[users]"), std::string::npos);
}

// A new key goes after the last entry of its section, ahead of the blank lines that follow it. In
// the last section, which has no such lines, it goes at the end of the text.
TEST_F(ProfileWrite, AppendsANewKeyAtTheEndOfItsSectionBeforeTrailingBlankLines) {
  p.Write("General", "BindTo", "*");
  p.Write("Users", "IPList", "A1,D2");
  p.Write("Banners", "http://a/b.gif", "http://a/");
  EXPECT_EQ(p.Text(),
            "[General]\r\n"
            "Chatname=Old\r\n"
            "Port=1995\r\n"
            "BindTo=*\r\n"
            "\r\n"
            "[Users]\r\n"
            "Timeout=15\r\n"
            "Timeout=99\r\n"
            "IPList=A1,D2\r\n"
            "\r\n"
            "\r\n"
            "[Banners]\r\n"
            "Update interval=5\r\n"
            "http://a/b.gif=http://a/\r\n");
}

TEST_F(ProfileWrite, AppendsAMissingSectionAtTheEndOfTheFile) {
  p.Write("System rooms", "Lobby", "FF0000,Hello");
  p.Write("System rooms", "Help", "00FF00,");
  const std::string text = p.Text();
  // rfind with position 0 tests for a prefix, so the original text must still open the result
  // unchanged.
  ASSERT_EQ(text.rfind(kText, 0), 0u) << text;  // everything before stays as it was
  EXPECT_EQ(text.substr(text.find("[System rooms]")),
            "[System rooms]\r\nLobby=FF0000,Hello\r\nHelp=00FF00,\r\n");
  EXPECT_THAT(p.SectionEntries("System rooms"),
              ElementsAre(std::pair<std::string, std::string>("Lobby", "FF0000,Hello"),
                          std::pair<std::string, std::string>("Help", "00FF00,")));
}

TEST_F(ProfileWrite, WritesIntoAnEmptyProfile) {
  // A default-constructed profile is empty. The first write creates the header, and an empty value
  // is written as "Chatname=".
  ProfileFile empty;
  empty.Write("General", "Port", "1995");
  empty.Write("General", "Chatname", "");
  EXPECT_EQ(empty.Text(), "[General]\r\nPort=1995\r\nChatname=\r\n");
  EXPECT_EQ(empty.Value("General", "Chatname"), "");
}

TEST_F(ProfileWrite, EraseSectionRemovesHeaderAndEntriesOnly) {
  // The lines from the Users header up to the next header go, the section's own blank lines with
  // them, while the blank line ending General stays. Erasing a section that is not there changes
  // nothing.
  p.EraseSection("users");
  EXPECT_EQ(p.Text(),
            "[General]\r\n"
            "Chatname=Old\r\n"
            "Port=1995\r\n"
            "\r\n"
            "[Banners]\r\n"
            "Update interval=5\r\n");
  EXPECT_EQ(p.Value("Users", "Timeout"), std::nullopt);
  p.EraseSection("Missing");
  EXPECT_EQ(p.Value("Banners", "Update interval"), "5");
}

TEST_F(ProfileWrite, ErasedSectionWrittenAgainMovesToTheEnd) {
  // A section written after being erased is appended at the very end of the text, with no blank
  // line before it.
  p.EraseSection("General");
  p.Write("General", "Chatname", "New");
  EXPECT_EQ(p.Text(),
            "[Users]\r\n"
            "Timeout=15\r\n"
            "Timeout=99\r\n"
            "\r\n"
            "\r\n"
            "[Banners]\r\n"
            "Update interval=5\r\n"
            "[General]\r\n"
            "Chatname=New\r\n");
}

// Two keys that differ only in case are kept as one line, holding the value written last.
TEST_F(ProfileWrite, KeysThatDifferOnlyInCaseAreWrittenAsOneWithTheLaterValue) {
  p.EraseSection("System rooms");
  p.Write("System rooms", "Lobby", "FF0000,First");
  p.Write("System rooms", "LOBBY", "00FF00,Second");
  p.Write("System rooms", "Help", "0000FF,");
  EXPECT_THAT(p.SectionKeys("System rooms"), ElementsAre(::testing::StrCaseEq("lobby"), "Help"));
  EXPECT_EQ(p.Value("System rooms", "lobby"), "00FF00,Second");
}

// A key is stored as given, and reading then splits at the first equals sign and trims. So " a=b "
// comes back as key a with value "b =FF0000,x", and the blanks around the banner key and value are
// dropped.
TEST_F(ProfileWrite, KeysWithEqualsSignsOrOuterBlanksComeBackChanged) {
  p.Write("System rooms", " a=b ", "FF0000,x");
  p.Write("Banners", "  http://a/b.gif  ", "  http://a/  ");
  EXPECT_THAT(p.SectionEntries("System rooms"),
              ElementsAre(std::pair<std::string, std::string>("a", "b =FF0000,x")));
  EXPECT_EQ(p.Value("Banners", "http://a/b.gif"), "http://a/");
}

TEST(ProfileErase, RemovesEveryOccurrenceOfTheSection) {
  // Every header that matches case-blind is removed, together with its lines.
  auto p = ProfileFile::FromText("[Banners]\r\na=1\r\n[General]\r\nPort=1\r\n[BANNERS]\r\nb=2\r\n");
  p.EraseSection("Banners");
  EXPECT_EQ(p.Text(), "[General]\r\nPort=1\r\n");
  EXPECT_THAT(p.SectionKeys("Banners"), IsEmpty());
}

// Every line ends as the file's first line did: a file of LF lines (written
// on Linux by hand) keeps LF; CR LF, a file of one line and a new file get CR LF.
TEST(ProfileText, LinesEndAsTheFirstLineOfTheFileEnded) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"[S]\nk=v\n", "[S]\nk=v\n"},
      {"[S]\r\nk=v", "[S]\r\nk=v\r\n"},
      {"[S]\r\n\r\nk=v\n", "[S]\r\n\r\nk=v\r\n"},
      {"[S]\n\nk=v\r\n", "[S]\n\nk=v\n"},
      {"[S]\rk=v\n", "[S]\nk=v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    // A lone CR also ends a line. A last line without an ending gets one when the text is written.
    auto p = ProfileFile::FromText(c.In);
    EXPECT_EQ(p.Value("S", "k"), "v");
    EXPECT_EQ(p.Text(), c.Out);
  }
}

// ---------------------------------------------------------------------------
// Saving

class ProfileSave : public ::testing::Test {
 protected:
  // Each save test works on one path in its own temporary folder.
  TempFolder folder;
  const std::string path = folder / "koru3srv.ini";
};

TEST_F(ProfileSave, CreatesTheFileAndLeavesNoTemporaryFile) {
  ProfileFile p;
  p.Write("General", "Port", "2000");
  // The save leaves only the target behind, so the new version written beside it must not remain
  // under another name.
  ASSERT_TRUE(p.Save(path));
  EXPECT_EQ(ReadFile(path), "[General]\r\nPort=2000\r\n");
  EXPECT_THAT(folder.Names(), ElementsAre("koru3srv.ini"));
}

TEST_F(ProfileSave, ReplacesTheFileByANewOneAndKeepsItsMode) {
  WriteFile(path, "[General]\r\nPort=1\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // This descriptor, opened before the save, still reads the old content afterwards, which shows
  // that the file was replaced rather than rewritten in place.
  const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);

  auto p = ProfileFile::Load(path);
  p.Write("General", "Port", "2");
  ASSERT_TRUE(p.Save(path));

  EXPECT_EQ(ReadFile(path), "[General]\r\nPort=2\r\n");
  // The old file was replaced, not rewritten in place: a reader that had it
  // open still sees it whole.
  char buf[64] = {};
  const ssize_t n = pread(old, buf, sizeof buf, 0);
  close(old);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "[General]\r\nPort=1\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(folder.Names(), ElementsAre("koru3srv.ini"));
}

// The path resolves through two links: path points to etc/current.ini, which points to
// koru3srv.ini relative to etc. The save must write the final target and leave both links as
// links, with nothing extra left in etc.
TEST_F(ProfileSave, ReplacesTheTargetOfASymbolicLinkAndKeepsTheLink) {
  ASSERT_EQ(mkdir((folder / "etc").c_str(), 0755), 0);
  const std::string target = folder / "etc/koru3srv.ini";
  WriteFile(target, "[General]\r\nPort=1\r\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // Two links in a row, the second one relative to its own folder.
  ASSERT_EQ(symlink("koru3srv.ini", (folder / "etc/current.ini").c_str()), 0);
  ASSERT_EQ(symlink("etc/current.ini", path.c_str()), 0);

  auto p = ProfileFile::Load(path);
  p.Write("General", "Port", "2");
  ASSERT_TRUE(p.Save(path));

  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(ReadFile(target), "[General]\r\nPort=2\r\n");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(TempFolder::NamesIn(folder / "etc"), ElementsAre("current.ini", "koru3srv.ini"));
}

TEST_F(ProfileSave, LinkToAFileNotYetThereCreatesTheTarget) {
  // A link whose target does not exist yet: the save creates that target and keeps the link.
  ASSERT_EQ(symlink("real.ini", path.c_str()), 0);
  ProfileFile p;
  p.Write("General", "Port", "3");
  ASSERT_TRUE(p.Save(path));
  EXPECT_EQ(ReadFile(folder / "real.ini"), "[General]\r\nPort=3\r\n");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ProfileSave, KeepsTheOwnerOfTheFile) {
  // Giving the file to another owner needs root, so without root the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  WriteFile(path, "[General]\r\nPort=1\r\n");
  ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
  auto p = ProfileFile::Load(path);
  p.Write("General", "Port", "2");
  ASSERT_TRUE(p.Save(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

// A missing file gives an empty profile, because the save will create it. A path that exists but
// can't be read, such as a folder or a file with mode 0200, gives nullopt instead.
TEST_F(ProfileSave, LoadForUpdateRefusesWhatItCannotRead) {
  errno = 0;
  auto missing = ProfileFile::LoadForUpdate(path);
  ASSERT_TRUE(missing.has_value()) << "a missing file is created by the save";
  EXPECT_EQ(missing->Text(), "");
  WriteFile(path, "[General]\r\nPort=1\r\n");
  auto present = ProfileFile::LoadForUpdate(path);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->Value("General", "Port"), "1");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_FALSE(ProfileFile::LoadForUpdate(path).has_value()) << "a folder in the file's place";
  ASSERT_EQ(rmdir(path.c_str()), 0);
  if (geteuid() != 0) {  // root reads whatever the mode says
    WriteFile(path, "[General]\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    EXPECT_FALSE(ProfileFile::LoadForUpdate(path).has_value()) << "a file that can't be read";
  }
}

TEST_F(ProfileSave, FailsInAMissingFolderAndCreatesNothing) {
  ProfileFile p;
  p.Write("General", "Port", "2000");
  errno = 0;
  // When the folder is missing, the save fails with ENOENT and leaves nothing in the temporary
  // folder.
  EXPECT_FALSE(p.Save(folder / "missing/koru3srv.ini"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(folder.Names(), IsEmpty());
}

// A folder can't be replaced by a file, so Save fails with errno set, and the folder and its
// content stay untouched.
TEST_F(ProfileSave, FailedReplaceLeavesTheOldEntryAndNoTemporaryFile) {
  // A folder in the file's place can't be replaced by a file.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteFile(path + "/inside", "kept");
  ProfileFile p;
  p.Write("General", "Port", "2000");
  errno = 0;
  EXPECT_FALSE(p.Save(path));
  EXPECT_NE(errno, 0);
  EXPECT_THAT(folder.Names(), ElementsAre("koru3srv.ini"));
  EXPECT_EQ(ReadFile(path + "/inside"), "kept");
}

// A file nobody may write is the admin's "leave it": not replaced, also not
// by root, and no temporary file is left.
TEST_F(ProfileSave, ReadOnlyFileIsNotReplaced) {
  WriteFile(path, "[General]\r\nPort=1\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  auto p = ProfileFile::Load(path);
  p.Write("General", "Port", "2");
  errno = 0;
  EXPECT_FALSE(p.Save(path));
  // The folder itself is writable, yet Save refuses with EACCES because nobody may write the file.
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadFile(path), "[General]\r\nPort=1\r\n");
  EXPECT_THAT(folder.Names(), ElementsAre("koru3srv.ini"));
}

TEST_F(ProfileSave, APreparedSaveReplacesTheFileOnlyWhenCommitted) {
  WriteFile(path, "[General]\nPort=1\n");
  auto p = ProfileFile::Load(path);
  p.Write("General", "Port", "2");
  {
    // Prepare writes the new version beside the target. Dropping the PendingSave without Commit
    // removes it and leaves the old file.
    std::optional<PendingSave> dropped = p.Prepare(path);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(folder.Names().size(), 2u) << "the new version beside the file";
  }
  EXPECT_EQ(ReadFile(path), "[General]\nPort=1\n");
  EXPECT_THAT(folder.Names(), ElementsAre("koru3srv.ini"));
  std::optional<PendingSave> kept = p.Prepare(path);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->Commit());
  // Commit puts the new version in the target's place, and the LF line endings of the original
  // file are kept.
  EXPECT_EQ(ReadFile(path), "[General]\nPort=2\n");
  EXPECT_THAT(folder.Names(), ElementsAre("koru3srv.ini"));
}

TEST_F(ProfileSave, RoundTripKeepsEveryValue) {
  // A hand-written file with a comment line before the first header, a quoted value with blanks, a
  // 0x number and an unknown section; all of it must survive the save and a reload.
  WriteFile(path,
            "; written by hand\r\n"
            "[General]\r\n"
            "Chatname = \"Night owls\" \r\n"
            "Port=0x7CB\r\n"
            "\r\n"
            "[Users]\r\n"
            "IPList=A127.0.0.1,D*\r\n"
            "[Unknown]\r\n"
            "Whatever=kept\r\n");
  auto p = ProfileFile::Load(path);
  p.Write("General", "Port", "2001");
  p.Write("Users", "Timeout", "0");
  p.EraseSection("System rooms");
  p.Write("System rooms", "Lobby", "FF0000,Hi, all");
  ASSERT_TRUE(p.Save(path));

  const auto q = ProfileFile::Load(path);
  // Reloading the saved file gives the same text the profile held before saving.
  EXPECT_EQ(q.Text(), p.Text());
  EXPECT_EQ(q.ReadText("General", "Chatname", ""), "Night owls");
  EXPECT_EQ(q.ReadInteger("General", "Port", 0), 2001);
  EXPECT_EQ(q.ReadInteger("Users", "Timeout", 15), 0);
  EXPECT_EQ(SplitCommaText(q.ReadText("Users", "IPList", "")),
            (std::vector<std::string>{"A127.0.0.1", "D*"}));
  EXPECT_EQ(q.ReadText("Unknown", "Whatever", ""), "kept");
  EXPECT_THAT(q.SectionEntries("System rooms"),
              ElementsAre(std::pair<std::string, std::string>("Lobby", "FF0000,Hi, all")));
  EXPECT_EQ(ReadFile(path).rfind("; written by hand\r\n[General]\r\n", 0), 0u);
}

}  // namespace
}  // namespace koru
