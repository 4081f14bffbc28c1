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
    // The arguments are printed with the error so a failing case can be told apart from the others
    // in the table.
    EXPECT_EQ(parsed.Error, "") << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.Values.Host, c.host);
    EXPECT_EQ(parsed.Values.Port, c.port);
    EXPECT_EQ(parsed.Values.Help, c.help);
    EXPECT_EQ(parsed.Values.Version, c.version);
  }
}

// HOST may be a comma-separated list of HOST[:PORT] entries. A trailing PORT fills only the
// entries without their own, so "a,b:7" with 3000 gives a:3000 and b:7. --tls makes 1996 the
// default. Bracketed IPv6 may carry a port, while bare "::1" is taken whole as a host.
TEST(KoruchatOptions, ReadsAListOfServers) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Server> servers;
  };
  const std::vector<Case> cases = {
      {{}, {{"127.0.0.1", "1995"}}},
      {{"a:1995,b:2000"}, {{"a", "1995"}, {"b", "2000"}}},
      {{"a,b:7", "3000"}, {{"a", "3000"}, {"b", "7"}}},  // PORT for those without their own
      {{"--tls", "a,b"}, {{"a", "1996"}, {"b", "1996"}}},
      {{"[::1]:2001,::1,[fe80::2]"}, {{"::1", "2001"}, {"::1", "1995"}, {"fe80::2", "1995"}}},
      {{"chat.example:1995"}, {{"chat.example", "1995"}}},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = ParseOptions(c.args);
    EXPECT_EQ(parsed.Error, "") << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.Values.Servers, c.servers) << testing::PrintToString(c.args);
    // Host and Port always mirror the first server in the list.
    EXPECT_EQ(parsed.Values.Host, c.servers.front().Host);
    EXPECT_EQ(parsed.Values.Port, c.servers.front().Port);
  }
  // Empty entries from doubled, leading or trailing commas are refused. So are a zero, non-numeric
  // or empty port, an unclosed bracket, text after the bracket, and an empty host.
  const std::vector<std::vector<std::string>> bad = {
      {"a,,b"}, {"a,"}, {",a"}, {"a:0"}, {"a:http"}, {"a:"}, {"[::1"}, {"[::1]x"}, {"[]:5"}, {":5"},
  };
  for (const auto& args : bad) EXPECT_NE(ParseOptions(args).Error, "") << testing::PrintToString(args);
}

// Ports outside 1 to 65535, signed or with spaces are refused. So are unknown options, the short
// "-h", a third positional, a value given to a flag, and an empty host.
TEST(KoruchatOptions, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"host", "http"}, {"host", "0"}, {"host", "65536"}, {"host", "-5"}, {"host", "19 95"},
      {"--bogus"},      {"-h"},        {"a", "1", "c"},   {"--help=yes"}, {""},
  };
  for (const auto& args : bad) EXPECT_NE(ParseOptions(args).Error, "") << testing::PrintToString(args);
  // A non-numeric port gets a message that names the problem.
  EXPECT_THAT(ParseOptions({"h", "http"}).Error, testing::HasSubstr("port must be a number"));
}

// --ca takes its value either from the next argument (spaces kept) or after "=". Options may come
// before or after the host.
TEST(KoruchatOptions, ReadsTheTlsOptions) {
  struct Case {
    std::vector<std::string> args;
    bool tls, insecure;
    std::string ca, host;
  };
  const std::vector<Case> cases = {
      {{"--tls", "chat.example", "1996"}, true, false, "", "chat.example"},
      {{"--tls", "--ca", "my ca.pem", "h"}, true, false, "my ca.pem", "h"},
      {{"--ca=ca.pem", "--tls"}, true, false, "ca.pem", "127.0.0.1"},
      {{"h", "--insecure", "--tls"}, true, true, "", "h"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = ParseOptions(c.args);
    EXPECT_EQ(parsed.Error, "") << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.Values.Tls, c.tls);
    EXPECT_EQ(parsed.Values.Insecure, c.insecure);
    EXPECT_EQ(parsed.Values.CaFile, c.ca);
    EXPECT_EQ(parsed.Values.Host, c.host);
  }
  EXPECT_FALSE(ParseOptions({"h"}).Values.Tls);

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // The errors are exact strings. --ca and --insecure each need --tls and exclude each other, and
  // "--ca=" counts as a missing value.
  const std::vector<Bad> bad = {
      {{"--ca", "ca.pem", "h"}, "--ca goes with --tls"},
      {{"--insecure"}, "--insecure goes with --tls"},
      {{"--tls", "--insecure", "--ca", "ca.pem"}, "--ca and --insecure exclude each other"},
      {{"--tls", "--ca"}, "option --ca needs a value"},
      {{"--tls", "--ca="}, "option --ca needs a value"},
      {{"--tls=yes"}, "option --tls takes no value"},
  };
  for (const auto& b : bad) EXPECT_EQ(ParseOptions(b.args).Error, b.error) << testing::PrintToString(b.args);
}

// The usage line lists every option in a fixed order, followed by the host list syntax.
TEST(KoruchatOptions, UsageNamesEveryOption) {
  EXPECT_THAT(UsageText(), testing::StartsWith("Usage: koruchat [--help] [--version] [--tls] [--ca FILE] "
                                               "[--insecure] [--no-bell] [--log] "
                                               "[HOST[:PORT][,HOST[:PORT]]... [PORT]]\n"));
  EXPECT_THAT(UsageText(), testing::HasSubstr("  --ca FILE     with --tls: trust the authorities in FILE"));
  EXPECT_THAT(UsageText(), testing::HasSubstr("default 1995"));
  EXPECT_THAT(UsageText(), testing::HasSubstr("several, split by commas"));
}

}  // namespace
}  // namespace koru::chat
