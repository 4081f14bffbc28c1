// The password digest: the reflected CRC-32 table and byte step, started from
// the text's length and never inverted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "CRC32.h"
#include "tools.h"

namespace koru {
namespace {

// The same digest computed bit by bit, without the table.
int32_t BitwiseDigest(const std::string& text) {
  if (text.empty()) return 0;
  uint32_t crc = static_cast<uint32_t>(text.size());
  for (const unsigned char byte : text) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return static_cast<int32_t>(crc);
}

TEST(CrcTable, HoldsTheStandardReflectedEntries) {
  EXPECT_EQ(kCrcTable[0], 0x00000000u);
  EXPECT_EQ(kCrcTable[1], 0x77073096u);
  EXPECT_EQ(kCrcTable[128], 0xEDB88320u);
  EXPECT_EQ(kCrcTable[255], 0x2D02EF8Du);
}

TEST(CrcTable, UpdateCrcOfAllOnesAndInvertedGivesTheCommonCrc32) {
  const std::string text = "123456789";
  uint32_t crc = 0xFFFFFFFFu;
  UpdateCrc(text.data(), static_cast<std::ptrdiff_t>(text.size()), crc);
  EXPECT_EQ(~crc, 0xCBF43926u);  // the check value of CRC-32
}

TEST(CrcTable, LengthOfZeroOrLessLeavesTheRegister) {
  const char data[] = "abc";
  for (const std::ptrdiff_t length : {std::ptrdiff_t{0}, std::ptrdiff_t{-1}, std::ptrdiff_t{-100}}) {
    uint32_t crc = 0x12345678u;
    UpdateCrc(data, length, crc);
    EXPECT_EQ(crc, 0x12345678u) << "length " << length;
  }
}

TEST(CrcTable, RunsOnlyOverTheGivenLength) {
  const std::string text = "abcdef";
  uint32_t prefix = 3, whole = 3;
  UpdateCrc(text.data(), 3, prefix);
  UpdateCrc("abc", 3, whole);
  EXPECT_EQ(prefix, whole);
}

TEST(TextDigest, WorkedValues) {
  EXPECT_EQ(TextDigest(""), 0);
  EXPECT_EQ(TextDigest("abc"), -937220471);
  EXPECT_EQ(static_cast<uint32_t>(TextDigest("abc")), 0xC8232689u);
}

TEST(TextDigest, AgreesWithTheBitwiseDigest) {
  const std::string texts[] = {"a",
                               "A",
                               "abc",
                               "ABC",
                               "password",
                               "Pass word ",
                               std::string("\xE4\xF6\xFC\xDF", 4),
                               std::string("zero\0inside", 11),
                               std::string(300, 'x')};
  for (const std::string& text : texts) EXPECT_EQ(TextDigest(text), BitwiseDigest(text)) << text;
}

TEST(TextDigest, LetterCaseAndLengthCount) {
  EXPECT_NE(TextDigest("abc"), TextDigest("ABC"));
  EXPECT_NE(TextDigest("abc"), TextDigest("abc "));
  // The register starts at the length: a text of zero bytes is not the empty text.
  EXPECT_NE(TextDigest(std::string(1, '\0')), 0);
}

}  // namespace
}  // namespace koru
