#include <gtest/gtest.h>

#include "act_user.h"

namespace koru {
namespace {

TEST(SplitFields, FollowsTheFieldRules) {
  struct Case {
    std::string text;
    std::size_t minimum, maximum;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a\x01" "b\x01" "c", 2, 2, {"a", "b\x01" "c"}},
      {"a\x01", 2, 2, {"a", ""}},
      {"", 2, 2, {"", ""}},
      {"", 6, 6, {"", "", "", "", "", ""}},
      {"a\x01\x01" "c", 3, 3, {"a", "", "c"}},
      {"n", 1, 2, {"n"}},
      {"n\x01" "10", 1, 2, {"n", "10"}},
      {"n\x01", 1, 2, {"n"}},
  };
  std::vector<std::string> list{"stale"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SplitFields(c.text, 0x01, list, c.minimum, c.maximum);
    EXPECT_EQ(list, c.fields);
  }
}

TEST(FlagFromText, FirstByteDecides) {
  EXPECT_EQ(FlagFromText("0", 1), 0);
  EXPECT_EQ(FlagFromText("1x", 0), 1);
  EXPECT_EQ(FlagFromText("", 1), 1);
  EXPECT_EQ(FlagFromText("x", 0), 0);
  EXPECT_EQ(FlagFromText("x", 1), 1);
}

TEST(IsValidNickname, LengthAndBytes) {
  EXPECT_FALSE(IsValidNickname(""));
  EXPECT_TRUE(IsValidNickname(std::string(20, 'a')));
  EXPECT_FALSE(IsValidNickname(std::string(21, 'a')));
  for (const char* bad : {"a b", "a\xA0", "a\x01", "a\x1F", "a\x02"}) EXPECT_FALSE(IsValidNickname(bad)) << bad;
  EXPECT_TRUE(IsValidNickname("a\xFF!"));
  EXPECT_TRUE(IsValidNickname("\x21"));
}

}  // namespace
}  // namespace koru
