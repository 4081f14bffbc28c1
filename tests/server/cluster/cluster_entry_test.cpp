// The entries of the cluster's log: what a node writes reads back the same on
// every node, and what is malformed is skipped alike everywhere.
#include "cluster_entry.h"

#include <gtest/gtest.h>

namespace koru::cluster {
namespace {

// Drops the first three words of the command (its name, the stream key and the word at index 2)
// and pairs the rest as field and value; because of i + 1 < size, a trailing word without a value
// is dropped, so {"XADD", "koru:log", "x", "k", "o", "m"} gives only ("k", "o").
std::vector<std::pair<std::string, std::string>> FieldsOf(const std::vector<std::string>& command) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t i = 3; i + 1 < command.size(); i += 2) fields.emplace_back(command[i], command[i + 1]);
  return fields;
}

TEST(ClusterEntry, EveryKindReadsBackExactly) {
  // The entries test the limits of each field: the largest 64-bit connection, times that have no
  // short decimal form, and a Data holding a NUL, \x01 separators and a 0xFF byte. Data is built
  // with an explicit length of 12 so the NUL does not cut the string short.
  const Entry entries[] = {
      {"", EntryKind::Open, "a/12.3.1", 7, 46000.123456789012, 0x7F000002, ""},
      {"", EntryKind::Request, "b/9.1.1", 18446744073709551615ull, 1.0 / 3.0, 0,
       std::string("\x1a\x00nick\x01pass\xff", 12)},
      {"", EntryKind::End, "c", 1, 0, 0, ""},
      {"", EntryKind::Gone, "a/12.3.1", 0, 46000.5, 0, "b/9.1.1"},
  };
  for (const Entry& written : entries) {
    // Each entry goes through the same command a node would send, then is parsed back from its
    // pairs without Redis. The id "5-1" is made up, so the read id can only come from ParseEntry's
    // argument.
    const auto command = AppendCommand("koru:log", written);
    ASSERT_EQ(command[0], "XADD");
    ASSERT_EQ(command[1], "koru:log");
    const auto read = ParseEntry("5-1", FieldsOf(command));
    ASSERT_TRUE(read) << static_cast<char>(written.Kind);
    EXPECT_EQ(read->Id, "5-1");
    EXPECT_EQ(read->Kind, written.Kind);
    EXPECT_EQ(read->Member, written.Member);
    EXPECT_EQ(read->Connection, written.Connection);
    EXPECT_EQ(read->Time, written.Time);  // exactly: every node's engine reads the same clock
    EXPECT_EQ(read->Address, written.Address);
    EXPECT_EQ(read->Data, written.Data);
  }
}

TEST(ClusterEntry, MalformedEntriesAreSkipped) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // This baseline has to parse, so that each case below is rejected for the defect its name gives;
  // those cases also leave out "a" and "d".
  const Fields good = {{"k", "r"}, {"m", "a"}, {"c", "1"}, {"t", "2.5"}, {"a", "0"}, {"d", "x"}};
  ASSERT_TRUE(ParseEntry("1-0", good));
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"unknown kind", {{"k", "z"}, {"m", "a"}, {"c", "1"}, {"t", "2.5"}}},
      {"no member", {{"k", "r"}, {"c", "1"}, {"t", "2.5"}}},
      {"no connection", {{"k", "r"}, {"m", "a"}, {"t", "2.5"}}},
      {"no time", {{"k", "r"}, {"m", "a"}, {"c", "1"}}},
      {"connection not a number", {{"k", "r"}, {"m", "a"}, {"c", "1x"}, {"t", "2.5"}}},
      {"negative connection", {{"k", "r"}, {"m", "a"}, {"c", "-1"}, {"t", "2.5"}}},
      {"time not a number", {{"k", "r"}, {"m", "a"}, {"c", "1"}, {"t", "soon"}}},
      {"address too big", {{"k", "r"}, {"m", "a"}, {"c", "1"}, {"t", "2"}, {"a", "4294967296"}}},
      {"two kinds", {{"k", "ro"}, {"m", "a"}, {"c", "1"}, {"t", "2"}}},
  };
  // A rejected entry comes back empty rather than throwing, so every node reading the same log
  // skips the same entries.
  for (const auto& [name, fields] : cases) EXPECT_FALSE(ParseEntry("1-0", fields)) << name;
}

}  // namespace
}  // namespace koru::cluster

namespace koru::cluster {
namespace {

// Stream ids compare by their milliseconds, then their sequence, as numbers.
TEST(ClusterEntry, StreamIdsCompareAsNumbers) {
  // before is the expected value of IdBefore(a, b); an equal pair expects false.
  struct Case {
    const char *a, *b;
    bool before;
  };
  // "9-9" before "10-0" and "-3" before "-12" hold only when the parts are compared as numbers,
  // not as text. The cases also expect an empty, non-numeric or half-formed id to come before a
  // well-formed one.
  const Case cases[] = {
      {"0-0", "0-1", true},
      {"0-1", "0-0", false},
      {"5-0", "5-0", false},
      {"9-9", "10-0", true},
      {"10-0", "9-9", false},
      {"1700000000000-3", "1700000000000-12", true},
      {"1700000000000-12", "1700000000000-3", false},
      {"", "0-0", true},
      {"0-0", "", false},
      {"x", "1-1", true},
      {"1-", "1-0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IdBefore(c.a, c.b), c.before) << c.a << " " << c.b;
}

}  // namespace
}  // namespace koru::cluster
