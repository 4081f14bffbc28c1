/*
 * Pins UserRecord to a fixed 466-byte file layout of length-prefixed short strings, little-endian
 * 32-bit integers, little-endian doubles and one-byte flags at literal offsets. Images are built
 * by hand with PutShortString and PutLE, then read through FromBytes and checked field by field,
 * or the setters are driven and every byte compared. Tables of member pointers run the same checks
 * over each short string field and each flag. The tests also fix how padding, over-long length
 * bytes and free marking behave, and how ColourText formats a colour.
 */
#include "user_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace koru {
namespace {

using Image = UserRecord::Bytes;

// The layout is written out with literal offsets here on purpose: the record is
// a file format, and these numbers must not move with the class's constants.
void PutShortString(Image& image, std::size_t at, const std::string& text) {
  // The length prefix goes at at and the characters start at at + 1; bytes past the text are not
  // touched, so padding keeps what the image held.
  image[at] = static_cast<uint8_t>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) image[at + 1 + i] = static_cast<uint8_t>(text[i]);
}
void PutLE(Image& image, std::size_t at, uint64_t value, int width) {
  // Byte i takes bits 8i to 8i+7, least significant first: 0x00ABCDEF at width 4 gives EF CD AB
  // 00.
  for (int i = 0; i < width; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string Pattern(std::size_t length, char first) {
  std::string s;
  // Letters cycle through 26 values from first, so a text cut at a wrong length compares unequal.
  for (std::size_t i = 0; i < length; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

const std::string kNickname = "Chlo\xEB";        // 5 bytes, one of them above 0x7F
const std::string kProfile1 = Pattern(80, 'a');  // full width
const std::string kProfile2 = "second";
const std::string kProfile3 = Pattern(255, 'A');  // full width
constexpr uint32_t kDigest = 0x87654321;          // top bit set: negative
constexpr uint32_t kColour = 0x00ABCDEF;
constexpr uint64_t kRegisteredBits = 0x40E26FD000000000;  // 37758.5
constexpr uint64_t kLastLoginBits = 0x40E3880800000000;   // 40000.25

// A record image with every field set; the bytes after each short string's
// characters are zero when clean, or junk that readers must ignore.
Image HandBuiltImage(bool clean) {
  Image image;
  // The fill decides the padding, since the short strings write only their length and characters.
  image.fill(clean ? 0x00 : 0xEE);
  PutShortString(image, 0, kNickname);
  // Each field starts where the previous one's maximum ends: the nickname takes 0 to 20 (length
  // plus 20 characters), so the digest starts at 21; Profile3 ends at 187 + 255 = 442, so the
  // colour starts at 443, and the last flag at 465 makes 466 bytes.
  PutLE(image, 21, kDigest, 4);
  PutShortString(image, 25, kProfile1);
  PutShortString(image, 106, kProfile2);
  PutShortString(image, 187, kProfile3);
  PutLE(image, 443, kColour, 4);
  image[447] = 1;  // Invisible
  PutLE(image, 448, kRegisteredBits, 8);
  PutLE(image, 456, kLastLoginBits, 8);
  image[464] = 1;  // Enabled
  image[465] = 0;  // ChatOP
  return image;
}

TEST(UserRecord, IsExactly466Bytes) {
  EXPECT_EQ(kUserRecordSize, 466u);
  EXPECT_EQ(sizeof(UserRecord::Bytes), 466u);
  const UserRecord empty;
  // A default record is all zeros, and its zero nickname length is what marks it free.
  for (uint8_t b : empty.bytes()) ASSERT_EQ(b, 0);
  EXPECT_TRUE(empty.IsFree());
}

TEST(UserRecord, ReadsEveryFieldAtItsOffset) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "zero padding" : "junk padding");
    const Image image = HandBuiltImage(clean);
    const auto r = UserRecord::FromBytes(image.data());
    // The image comes back unchanged, junk padding included, so reading and writing a record keeps
    // the file's bytes.
    EXPECT_EQ(r.bytes(), image);
    EXPECT_FALSE(r.IsFree());
    EXPECT_EQ(r.Nickname(), kNickname);
    // The four bytes read as a signed value: 0x87654321 minus 2^32 is -2023406815.
    EXPECT_EQ(r.PasswordDigest(), -2023406815);
    EXPECT_EQ(r.Profile1(), kProfile1);
    EXPECT_EQ(r.Profile2(), kProfile2);
    EXPECT_EQ(r.Profile3(), kProfile3);
    EXPECT_EQ(r.Colour(), 0xABCDEF);
    EXPECT_TRUE(r.Invisible());
    EXPECT_EQ(r.RegisteredSince(), 37758.5);
    EXPECT_EQ(r.LastLogin(), 40000.25);
    EXPECT_TRUE(r.Enabled());
    EXPECT_FALSE(r.ChatOP());
  }
}

TEST(UserRecord, SettersWriteEveryFieldAtItsOffset) {
  UserRecord r;
  r.SetNickname(kNickname);
  // The setter takes a signed value, so the unsigned constant is cast to land on the same four
  // bytes.
  r.SetPasswordDigest(static_cast<int32_t>(kDigest));
  r.SetProfile1(kProfile1);
  r.SetProfile2(kProfile2);
  r.SetProfile3(kProfile3);
  r.SetColour(kColour);
  r.SetInvisible(true);
  r.SetRegisteredSince(37758.5);
  r.SetLastLogin(40000.25);
  r.SetEnabled(true);
  r.SetChatOP(false);
  const Image expected = HandBuiltImage(true);
  // Matching the clean image proves the setters write zero padding.
  for (std::size_t i = 0; i < kUserRecordSize; ++i) EXPECT_EQ(r.bytes()[i], expected[i]) << "byte " << i;
}

// At is the offset of the field's length byte and Max the most characters it holds; Set and Get
// reach the matching members.
struct ShortField {
  const char* Name;
  std::size_t At, Max;
  void (UserRecord::*Set)(std::string_view);
  std::string (UserRecord::*Get)() const;
};
const ShortField kShortFields[] = {
    {"Nickname", 0, 20, &UserRecord::SetNickname, &UserRecord::Nickname},
    {"Profile1", 25, 80, &UserRecord::SetProfile1, &UserRecord::Profile1},
    {"Profile2", 106, 80, &UserRecord::SetProfile2, &UserRecord::Profile2},
    {"Profile3", 187, 255, &UserRecord::SetProfile3, &UserRecord::Profile3},
};

// A record whose every byte is 0xAA (length bytes clamped by FromBytes).
UserRecord Filled() {
  Image image;
  image.fill(0xAA);
  return UserRecord::FromBytes(image.data());
}

TEST(UserRecord, ShortStringSetterZeroesTheRestOfItsFieldOnly) {
  for (const auto& f : kShortFields) {
    SCOPED_TRACE(f.Name);
    UserRecord r = Filled();
    // Starting from 0xAA everywhere makes each byte the setter writes or clears stand out against
    // before.
    const Image before = r.bytes();
    (r.*f.Set)("Bob");
    EXPECT_EQ((r.*f.Get)(), "Bob");
    const Image& after = r.bytes();
    for (std::size_t i = 0; i < kUserRecordSize; ++i) {
      uint8_t expected = before[i];
      // Expected bytes: 3 at At, the three letters after it, zeros up to At + Max, everything else
      // unchanged; for the nickname, bytes 1 to 3 hold the text, 4 to 20 are cleared and the
      // digest at 21 stays intact.
      if (i == f.At) {
        expected = 3;
      } else if (i > f.At && i <= f.At + 3) {
        expected = static_cast<uint8_t>("Bob"[i - f.At - 1]);
      } else if (i > f.At && i <= f.At + f.Max) {
        expected = 0;
      }
      ASSERT_EQ(after[i], expected) << "byte " << i;
    }
  }
}

TEST(UserRecord, ShortStringSetterCutsToTheFieldsMaximum) {
  for (const auto& f : kShortFields) {
    SCOPED_TRACE(f.Name);
    UserRecord r = Filled();
    const Image before = r.bytes();
    // 300 characters exceed every field's maximum, Profile3's 255 included.
    const std::string longText = Pattern(300, 'a');
    (r.*f.Set)(longText);
    EXPECT_EQ((r.*f.Get)(), longText.substr(0, f.Max));
    // The length byte stores the cut length, e.g. 80 for Profile1.
    EXPECT_EQ(r.bytes()[f.At], f.Max);
    for (std::size_t i = 0; i < kUserRecordSize; ++i) {
      if (i >= f.At && i <= f.At + f.Max) continue;
      ASSERT_EQ(r.bytes()[i], before[i]) << "byte " << i;
    }
    (r.*f.Set)("");
    EXPECT_EQ((r.*f.Get)(), "");
    // An empty text clears the length byte and every character slot of the field.
    for (std::size_t i = f.At; i <= f.At + f.Max; ++i) ASSERT_EQ(r.bytes()[i], 0) << "byte " << i;
  }
}

TEST(UserRecord, FromBytesClampsALengthByteAboveItsFieldsMaximum) {
  for (const auto& f : kShortFields) {
    // At the maximum nothing is clamped; above it the getter must still return exactly Max
    // characters.
    for (int length : {static_cast<int>(f.Max), static_cast<int>(f.Max) + 1, 255}) {
      if (length > 255) continue;  // Profile3's maximum is the largest a byte holds
      SCOPED_TRACE(std::string(f.Name) + " length " + std::to_string(length));
      Image image;
      for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>('a' + i % 26);
      // Every other field gets length zero, so only the field under test holds text while its
      // bytes keep the letter pattern.
      for (const auto& other : kShortFields) image[other.At] = 0;
      image[f.At] = static_cast<uint8_t>(length);
      const auto r = UserRecord::FromBytes(image.data());
      // The expected text is the Max bytes after the length byte, whatever length was stored: 20
      // letters for a nickname byte of 21 or 255.
      const std::string expected(reinterpret_cast<const char*>(&image[f.At + 1]), f.Max);
      EXPECT_EQ((r.*f.Get)(), expected);
      EXPECT_EQ(r.bytes()[f.At], f.Max);  // what a later write stores
      for (std::size_t i = 0; i < kUserRecordSize; ++i) {
        if (i == f.At) continue;
        // Only the length byte differs from the image; the bytes read are not altered.
        ASSERT_EQ(r.bytes()[i], image[i]) << "byte " << i;
      }
    }
  }
}

TEST(UserRecord, MarkFreeChangesOnlyTheNicknameLength) {
  const Image image = HandBuiltImage(false);
  auto r = UserRecord::FromBytes(image.data());
  r.MarkFree();
  EXPECT_TRUE(r.IsFree());
  EXPECT_EQ(r.Nickname(), "");
  EXPECT_EQ(r.bytes()[0], 0);
  // Every other byte is kept, the former nickname's characters included, so a freed slot still
  // holds its old contents.
  for (std::size_t i = 1; i < kUserRecordSize; ++i) ASSERT_EQ(r.bytes()[i], image[i]) << "byte " << i;
}

TEST(UserRecord, FlagBytesReadAnyNonZeroAsTrueAndWriteOne) {
  struct Flag {
    const char* Name;
    std::size_t At;
    bool (UserRecord::*Get)() const;
    void (UserRecord::*Set)(bool);
  };
  const Flag flags[] = {
      {"Invisible", 447, &UserRecord::Invisible, &UserRecord::SetInvisible},
      {"Enabled", 464, &UserRecord::Enabled, &UserRecord::SetEnabled},
      {"ChatOP", 465, &UserRecord::ChatOP, &UserRecord::SetChatOP},
  };
  for (const auto& f : flags) {
    // The values cover one, other non-zero values and the top bit; each non-zero value must read
    // as true.
    for (int stored : {0, 1, 2, 0x80, 0xFF}) {
      SCOPED_TRACE(std::string(f.Name) + " " + std::to_string(stored));
      Image image{};
      image[f.At] = static_cast<uint8_t>(stored);
      auto r = UserRecord::FromBytes(image.data());
      EXPECT_EQ((r.*f.Get)(), stored != 0);
      (r.*f.Set)(true);
      // Writing stores exactly 1 or 0, whatever non-zero value was read.
      EXPECT_EQ(r.bytes()[f.At], 1);
      (r.*f.Set)(false);
      EXPECT_EQ(r.bytes()[f.At], 0);
    }
  }
}

TEST(UserRecord, NumbersAreLittleEndianAndSigned) {
  const struct {
    uint32_t Bits;
    int32_t Value;
  } cases[] = {{0, 0},
               {1, 1},
               {0x7FFFFFFF, INT32_MAX},
               {0x80000000, INT32_MIN},
               {0xFFFFFFFF, -1},
               {0x01020304, 0x01020304}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    Image image{};
    // The same bits go to the digest at 21 and the colour at 443, so one image checks both fields'
    // reading and writing.
    PutLE(image, 21, c.Bits, 4);
    PutLE(image, 443, c.Bits, 4);
    const auto r = UserRecord::FromBytes(image.data());
    EXPECT_EQ(r.PasswordDigest(), c.Value);
    EXPECT_EQ(r.Colour(), c.Value);
    UserRecord w;
    w.SetPasswordDigest(c.Value);
    w.SetColour(c.Value);
    // Whole-image equality also shows that nothing else was written.
    EXPECT_EQ(w.bytes(), image);
  }
}

TEST(UserRecord, DatesAreLittleEndianDoubles) {
  const struct {
    uint64_t Bits;
    double Value;
  } cases[] = {
      {0, 0.0}, {0x40E26FD000000000, 37758.5}, {0xBFF4000000000000, -1.25}, {0x3FF0000000000000, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    Image image{};
    // Each Bits value is the double's bit pattern, stored least significant byte first.
    PutLE(image, 448, c.Bits, 8);
    PutLE(image, 456, c.Bits, 8);
    const auto r = UserRecord::FromBytes(image.data());
    EXPECT_EQ(r.RegisteredSince(), c.Value);
    EXPECT_EQ(r.LastLogin(), c.Value);
    UserRecord w;
    w.SetRegisteredSince(c.Value);
    w.SetLastLogin(c.Value);
    EXPECT_EQ(w.bytes(), image);
  }
}

TEST(ColourText, IsSixUpperCaseHexDigits) {
  const struct {
    int32_t Colour;
    const char* Text;
  } cases[] = {
      {0, "000000"},          {0x1, "000001"},       {0xFF, "0000FF"},
      {0xFF00, "00FF00"},     {0xFF0000, "FF0000"},  {0xabcdef, "ABCDEF"},
      {0xFFFFFF, "FFFFFF"},   {0x1234567, "123456"},  // longer: cut to six characters
      {0x7FFFFFFF, "7FFFFF"}, {-1, "FFFFFF"},        {INT32_MIN, "800000"},
  };
  // Per the cases, a value is formatted from its 32-bit pattern and the leading six digits kept:
  // -1 gives FFFFFF, INT32_MIN gives 800000 and 0x1234567 gives 123456.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ColourText(c.Colour), c.Text);
  }
}

}  // namespace
}  // namespace koru
