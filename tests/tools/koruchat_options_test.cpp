// koruchat's command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "options.h"

namespace koru::chat {
namespace {

TEST(KoruchatOptions, ReadsHostPortAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string host, port;
    bool help, version;
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1", "1995", false, false},
      {{"chat.example"}, "chat.example", "1995", false, false},
      {{"::1", "2000"}, "::1", "2000", false, false},
      {{"--help"}, "127.0.0.1", "1995", true, false},
      {{"--version", "h"}, "h", "1995", false, true},
      {{"--", "-odd-host-"}, "-odd-host-", "1995", false, false},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = ParseOptions(c.args);
    EXPECT_EQ(parsed.Error, "") << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.Values.Host, c.host);
    EXPECT_EQ(parsed.Values.Port, c.port);
    EXPECT_EQ(parsed.Values.Help, c.help);
    EXPECT_EQ(parsed.Values.Version, c.version);
  }
}

TEST(KoruchatOptions, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"host", "http"}, {"host", "0"}, {"host", "65536"}, {"host", "-5"}, {"host", "19 95"},
      {"--bogus"},      {"-h"},        {"a", "1", "c"},   {"--help=yes"}, {""},
  };
  for (const auto& args : bad) EXPECT_NE(ParseOptions(args).Error, "") << testing::PrintToString(args);
  EXPECT_THAT(ParseOptions({"h", "http"}).Error, testing::HasSubstr("port must be a number"));
}

TEST(KoruchatOptions, UsageNamesEveryOption) {
  EXPECT_THAT(UsageText(), testing::StartsWith("Usage: koruchat [--help] [--version] [HOST [PORT]]\n"));
  EXPECT_THAT(UsageText(), testing::HasSubstr("default 1995"));
}

}  // namespace
}  // namespace koru::chat
