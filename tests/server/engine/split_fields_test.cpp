/*
 * Checks the request-field helpers on fixed inputs: how text splits into a set number of fields on
 * the byte 0x01, how a kick request gets its ban minutes, how a flag is read from a byte, and
 * which nicknames pass.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "act_user.h"
#include "request_fields.h"

namespace koru {
namespace {

TEST(SplitFields, FollowsTheFieldRules) {
  using Two = std::array<std::string_view, 2>;
  using Three = std::array<std::string_view, 3>;
  // With N=2, "a\x01b\x01c" splits only once, so the second field keeps the later separator;
  // fields past the end of the text come out empty.
  EXPECT_EQ(SplitFields<2>("a\x01"
                           "b\x01"
                           "c"),
            (Two{"a",
                 "b\x01"
                 "c"}));
  EXPECT_EQ(SplitFields<2>("a\x01"), (Two{"a", ""}));
  EXPECT_EQ(SplitFields<2>(""), (Two{"", ""}));
  EXPECT_EQ(SplitFields<2>("n"), (Two{"n", ""}));
  EXPECT_EQ(SplitFields<3>("a\x01\x01"
                           "c"),
            (Three{"a", "", "c"}));
  EXPECT_EQ(SplitFields<3>("a\x01"
                           "b\x01"),
            (Three{"a", "b", ""}));
  EXPECT_EQ(SplitFields<6>(""), (std::array<std::string_view, 6>{}));
  // With one field nothing is split.
  EXPECT_EQ(SplitFields<1>("a\x01"
                           "b"),
            (std::array<std::string_view, 1>{"a\x01"
                                             "b"}));
}

// The server operator's kick bans only when some text follows the separator.
TEST(SplitFields, AKickBansForTheMinutesGivenAfterTheNickname) {
  struct Case {
    std::string text;
    std::string nickname;
    std::optional<int32_t> minutes;
  };
  // An empty tail after the separator means no ban; a tail that is not a number, even a second
  // separator, bans for 0 minutes.
  const Case cases[] = {
      {"n", "n", std::nullopt},
      {"n\x01", "n", std::nullopt},
      {"n\x01"
       "10",
       "n", 10},
      {"n\x01"
       "x",
       "n", 0},
      {"n\x01\x01", "n", 0},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const KickUserRequest request = ParseKickUser(c.text);
    EXPECT_EQ(request.Nickname, c.nickname);
    EXPECT_EQ(request.BanMinutes, c.minutes);
  }
}

// A leading '0' or '1' gives that flag; any other byte, or empty text, gives the default passed
// second.
TEST(FlagFromText, FirstByteDecides) {
  EXPECT_EQ(FlagFromText("0", 1), 0);
  EXPECT_EQ(FlagFromText("1x", 0), 1);
  EXPECT_EQ(FlagFromText("", 1), 1);
  EXPECT_EQ(FlagFromText("x", 0), 0);
  EXPECT_EQ(FlagFromText("x", 1), 1);
}

// Length must be 1 to 20; the space, 0xA0 and control bytes tried are refused, while 0xFF and '!'
// pass.
TEST(IsValidNickname, LengthAndBytes) {
  EXPECT_FALSE(IsValidNickname(""));
  EXPECT_TRUE(IsValidNickname(std::string(20, 'a')));
  EXPECT_FALSE(IsValidNickname(std::string(21, 'a')));
  for (const char* bad : {"a b", "a\xA0", "a\x01", "a\x1F", "a\x02"})
    EXPECT_FALSE(IsValidNickname(bad)) << bad;
  EXPECT_TRUE(IsValidNickname("a\xFF!"));
  EXPECT_TRUE(IsValidNickname("\x21"));
}

}  // namespace
}  // namespace koru
