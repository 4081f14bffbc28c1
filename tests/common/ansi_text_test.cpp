/*
 * Tests a single-byte code page's case folding, name comparison, hashing and conversion to and
 * from UTF-8. CasePairs builds the expected upper-to-lower map that the fold, SameName and
 * FoldedHash tests all check against, so these three must agree: two names are the same exactly
 * when they fold to equal strings, and then they hash alike. The conversion tests check that each
 * of the 256 bytes maps to one code point and back. They also check that characters outside the
 * page, and malformed UTF-8, give nullopt for the whole text. The last test checks that the keyed
 * hash depends on its key.
 */
#include "ansi_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace koru {
namespace {

// Writes each byte as two upper-case hex digits and a space, so a failure message shows bytes that
// would otherwise print as raw code-page characters; for example the bytes 41 00 give "41 00 ".
// buf has room for the two digits, the space and snprintf's terminator.
std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Builds a one-byte string from 0..255; the cast turns values of 128 and up into the matching byte
// even where char is signed.
std::string Byte(int c) {
  return std::string(1, static_cast<char>(c));
}

// The upper-case letters of the code page with their lower-case partners.
struct CasePair {
  // Byte values 0..255, used directly as indices into the fold test's 256-entry table.
  int Upper, Lower;
};
// Puts the 26 ASCII letter pairs first, then the accented ones; the fold test asserts the total,
// so a pair added here needs that count changed too.
std::vector<CasePair> CasePairs() {
  std::vector<CasePair> pairs;
  for (int c = 'A'; c <= 'Z'; ++c) pairs.push_back({c, c - 'A' + 'a'});
  // clang-format off
  const CasePair accented[] = {
      {0x8A, 0x9A},  // S caron
      {0x8C, 0x9C},  // ligature OE
      {0x8E, 0x9E},  // Z caron
      {0x9F, 0xFF},  // Y diaeresis
      {0xC0, 0xE0}, {0xC1, 0xE1}, {0xC2, 0xE2}, {0xC3, 0xE3}, {0xC4, 0xE4}, {0xC5, 0xE5},  // A grave .. A ring
      {0xC6, 0xE6},                                                                      // AE
      {0xC7, 0xE7},                                                                      // C cedilla
      {0xC8, 0xE8}, {0xC9, 0xE9}, {0xCA, 0xEA}, {0xCB, 0xEB},                            // E
      {0xCC, 0xEC}, {0xCD, 0xED}, {0xCE, 0xEE}, {0xCF, 0xEF},                            // I
      {0xD0, 0xF0},                                                                      // Eth
      {0xD1, 0xF1},                                                                      // N tilde
      {0xD2, 0xF2}, {0xD3, 0xF3}, {0xD4, 0xF4}, {0xD5, 0xF5}, {0xD6, 0xF6},              // O
      {0xD8, 0xF8},                                                                      // O stroke
      {0xD9, 0xF9}, {0xDA, 0xFA}, {0xDB, 0xFB}, {0xDC, 0xFC},                            // U
      {0xDD, 0xFD},                                                                      // Y acute
      {0xDE, 0xFE},                                                                      // Thorn
  };
  // clang-format on
  pairs.insert(pairs.end(), std::begin(accented), std::end(accented));
  return pairs;
}

TEST(AnsiFold, EveryByteFoldsToItsLowerCasePartnerOrStaysAsItIs) {
  // Starts as the identity, so every byte not listed as an upper-case letter must fold to itself:
  // lower-case letters, digits, punctuation and bytes with no partner alike.
  int expected[256];
  for (int c = 0; c < 256; ++c) expected[c] = c;
  const auto pairs = CasePairs();
  // 26 ASCII letters, the four pairs below 0xA0 and thirty in the 0xC0 row, all from the list in
  // CasePairs.
  ASSERT_EQ(pairs.size(), 26u + 4u + 30u);
  for (const auto& p : pairs) expected[p.Upper] = p.Lower;

  std::string all;
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(FoldByte(static_cast<unsigned char>(c)), expected[c]);
    all += static_cast<char>(c);
  }
  // Folding the string of all 256 bytes must agree with FoldByte byte for byte and keep the
  // length, so FoldName never expands, drops or reorders a byte.
  const std::string folded = FoldName(all);
  ASSERT_EQ(folded.size(), 256u);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(static_cast<unsigned char>(folded[c]), expected[c]) << c;
}

TEST(AnsiFold, CasePartnersAreTheSameName) {
  for (const auto& p : CasePairs()) {
    SCOPED_TRACE(p.Upper);
    // Each pair is compared in both orders, since SameName must not depend on which side is upper
    // case.
    EXPECT_TRUE(SameName(Byte(p.Upper), Byte(p.Lower)));
    EXPECT_TRUE(SameName(Byte(p.Lower), Byte(p.Upper)));
    // The neighbouring x/X and y/Y show that folding works inside longer names, not only on single
    // characters.
    EXPECT_TRUE(SameName("x" + Byte(p.Upper) + "y", "X" + Byte(p.Lower) + "Y"));
  }
}

TEST(AnsiFold, BytesThatAreNoCasePartnersDiffer) {
  // Pairs 32 apart like the letters, but not letters of one case pair.
  const struct {
    int A, B;
    const char* Why;
  } cases[] = {
      {'@', '`', "ASCII punctuation"},
      {'[', '{', "ASCII punctuation"},
      {'\\', '|', "ASCII punctuation"},
      {']', '}', "ASCII punctuation"},
      {'^', '~', "ASCII punctuation"},
      {'0', 0x10, "digit and control"},
      {0xD7, 0xF7, "multiplication and division signs"},
      {0xDF, 0xFF, "sharp s has no upper-case partner"},
      {0xDF, 's', "sharp s is not s"},
      {0x8A, 0xAA, "S caron and feminine ordinal"},
      {0x9F, 0xBF, "Y diaeresis and inverted question mark"},
      {0x80, 0xA0, "euro sign and no-break space"},
  };
  // Every case is checked in both orders; each pair must compare unequal however the arguments are
  // placed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_FALSE(SameName(Byte(c.A), Byte(c.B)));
    EXPECT_FALSE(SameName(Byte(c.B), Byte(c.A)));
  }
}

TEST(AnsiFold, SameNameComparesWholeNames) {
  const struct {
    std::string A, B;
    bool Same;
  } cases[] = {
      {"Alice", "aLICE", true},
      {"", "", true},
      {"Alice", "Alice ", false},
      {"Alice", "Alic", false},
      {"Alice", "Alica", false},
      {"\xC4rger", "\xE4RGER", true},     // umlaut A in both cases
      {"Ma\xDFstab", "MASSSTAB", false},  // no expansion of sharp s
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  // Each pair is checked in both orders and again through FoldName, so SameName and comparing
  // folded strings must give the same answer; the cases with an embedded NUL show that whole
  // lengths are compared, not C strings.
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.A) + "/ " + Hex(c.B));
    EXPECT_EQ(SameName(c.A, c.B), c.Same);
    EXPECT_EQ(SameName(c.B, c.A), c.Same);
    EXPECT_EQ(FoldName(c.A) == FoldName(c.B), c.Same);
  }
}

TEST(AnsiFold, FoldedHashAgreesWithSameName) {
  const std::pair<std::string, std::string> equal[] = {
      {"Alice", "ALICE"},
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF"},
      {"\xC0\xC9\xD6\xDE", "\xE0\xE9\xF6\xFE"},
      {"Gar\xC7on 42!", "gar\xE7ON 42!"},
  };
  // A default-constructed FoldedHash, keyed for this run as the last test checks.
  const FoldedHash hash;
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(a);
    // Asserting equality first makes sure a hash mismatch below is not caused by a pair that was
    // never equal.
    ASSERT_TRUE(SameName(a, b));
    EXPECT_EQ(hash(a), hash(b));
  }
  // Every case pair, one letter at a time.
  for (const auto& p : CasePairs()) EXPECT_EQ(hash(Byte(p.Upper)), hash(Byte(p.Lower))) << p.Upper;
}

TEST(AnsiFold, UnorderedSetFindsNamesCaseBlind) {
  // FoldedHash and FoldedEqual serve as the set's hash and key equality, so "ALICE" counts as a
  // duplicate of "Alice". The string_view lookups below rely on heterogeneous lookup, which the
  // standard only allows when both functors declare is_transparent.
  std::unordered_set<std::string, FoldedHash, FoldedEqual> names{"Alice", "\xC4rger", "bob"};
  EXPECT_EQ(names.size(), 3u);
  EXPECT_FALSE(names.insert("ALICE").second);
  EXPECT_EQ(names.count(std::string_view("\xE4RGER")), 1u);
  EXPECT_EQ(names.count(std::string_view("BOB")), 1u);
  EXPECT_EQ(names.count(std::string_view("bobby")), 0u);
  // One more byte after the folded name makes it a different, longer name.
  EXPECT_EQ(names.count(std::string_view("\xE4RGER\xDF")), 0u);
}

TEST(AnsiUnicode, BytesMapToTheirCodePoints) {
  const struct {
    int Byte;
    std::string Utf8;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {0x41, "A"},        {0x7F, "\x7F"},
      {0x80, "\xE2\x82\xAC"},  // euro sign
      {0x81, "\xC2\x81"},      // undefined: C1 control of the same value
      {0x8A, "\xC5\xA0"},      // S caron
      {0x8D, "\xC2\x8D"},           {0x8F, "\xC2\x8F"}, {0x90, "\xC2\x90"},
      {0x92, "\xE2\x80\x99"},                            // right single quotation mark
      {0x99, "\xE2\x84\xA2"},                            // trade mark sign
      {0x9D, "\xC2\x9D"},           {0x9F, "\xC5\xB8"},  // Y diaeresis
      {0xA0, "\xC2\xA0"},           {0xDF, "\xC3\x9F"}, {0xE9, "\xC3\xA9"},
      {0xFF, "\xC3\xBF"},
  };
  // Both directions for each byte: the UTF-8 output is compared as hex so a failure prints
  // readable bytes, and the UTF-8 must come back as the single byte. As the case comments say,
  // bytes the page leaves undefined map to the C1 control of the same value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Byte);
    EXPECT_EQ(Hex(AnsiToUtf8(Byte(c.Byte))), Hex(c.Utf8));
    EXPECT_EQ(Utf8ToAnsi(c.Utf8), Byte(c.Byte));
  }
}

TEST(AnsiUnicode, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    const std::string one = Byte(c);
    // Utf8ToAnsi returns an optional, with nullopt meaning refusal, so back must hold a value
    // before it is compared.
    const auto back = Utf8ToAnsi(AnsiToUtf8(one));
    ASSERT_TRUE(back.has_value()) << c;
    EXPECT_EQ(*back, one) << c;
    all += one;
  }
  // All 256 bytes together in one text must survive too, so no byte is lost or merged with its
  // neighbours.
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(AnsiUnicode, RefusesCharactersOutsideTheCodePage) {
  const struct {
    const char* Utf8;
    const char* What;
  } cases[] = {
      {"\xC2\x80", "U+0080: byte 0x80 is the euro sign"},
      {"\xC2\x9F", "U+009F: byte 0x9F is Y diaeresis"},
      {"\xC4\x80", "U+0100 A macron"},
      {"\xE4\xB8\xAD", "U+4E2D CJK"},
      {"\xE2\x82\xAD", "U+20AD next to the euro sign"},
      {"\xF0\x9F\x98\x80", "U+1F600 outside the BMP"},
      {"ok\xC4\x80ok", "refusal inside a longer text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Utf8ToAnsi(c.Utf8), std::nullopt);
  }
  // AnsiByteOf works on a single code point. U+0080 gets no byte although byte 0x80 exists,
  // because that byte already stands for the euro sign, so in that row the mapping is not the
  // identity.
  EXPECT_EQ(AnsiByteOf(U'\u20AC'), 0x80);
  EXPECT_EQ(AnsiByteOf(U'\u0178'), 0x9F);
  EXPECT_EQ(AnsiByteOf(U'\u0100'), std::nullopt);
  EXPECT_EQ(AnsiByteOf(U'\x80'), std::nullopt);
}

TEST(AnsiUnicode, RefusesInvalidUtf8) {
  const struct {
    const char* Utf8;
    const char* What;
  } cases[] = {
      {"\x80", "continuation byte without a lead"},
      {"a\xBF", "stray continuation byte after ASCII"},
      {"\xC3", "two-byte sequence cut at the end"},
      {"\xE2\x82", "three-byte sequence cut at the end"},
      {"\xF0\x9F\x98", "four-byte sequence cut at the end"},
      {"\xC3Z", "lead followed by ASCII"},
      {"\xC3\xC3\xA9", "lead followed by another lead"},
      {"\xC1\x81", "overlong A"},
      {"\xC0\x80", "overlong NUL"},
      {"\xC3\x81\xC1\xA9", "overlong after a valid character"},
      {"\xE0\x81\x81", "overlong A in three bytes"},
      {"\xE0\x83\xA9", "overlong e acute in three bytes"},
      {"\xF0\x80\x81\x81", "overlong A in four bytes"},
      {"\xF0\x82\x82\xAC", "overlong euro sign in four bytes"},
      {"\xED\xA0\x80", "UTF-16 surrogate"},
      {"\xF4\x90\x80\x80", "beyond U+10FFFF"},
      {"\xF8\x88\x80\x80\x80", "five-byte form"},
      {"\xFE", "byte FE"},
      {"\xFF", "byte FF"},
      {"\xE9", "a Windows-1252 byte that is not UTF-8"},
  };
  // Each malformed input gives nullopt for the whole text, with no partial result and no
  // replacement character.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.What) + ": " + Hex(c.Utf8));
    EXPECT_EQ(Utf8ToAnsi(c.Utf8), std::nullopt);
  }
}

TEST(AnsiUnicode, ConvertsMixedText) {
  const std::string utf8 = "Caf\xC3\xA9 \xE2\x82\xAC 5 \xC5\x93uvre \xE2\x80\x9Cquoted\xE2\x80\x9D";
  const std::string ansi = "Caf\xE9 \x80 5 \x9Cuvre \x93quoted\x94";
  // One-, two- and three-byte sequences mixed with ASCII convert both ways in one call.
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  EXPECT_EQ(AnsiToUtf8(ansi), utf8);
  // Empty input gives an empty string, a value, not nullopt.
  EXPECT_EQ(Utf8ToAnsi(""), "");
  EXPECT_EQ(AnsiToUtf8(""), "");
}

// Names that collide under one key are spread by another, so a client that
// does not know this run's key cannot choose names that pile into one bucket;
// names equal case-blind hash alike under any key.
TEST(FoldedHashing, DependsOnTheKeyAndIgnoresLetterCase) {
  // The same name in other letter case hashes alike under one key, here 1, including the accented
  // letters.
  EXPECT_EQ(FoldedHashWithKey("\xC9T\xC9 Caf\xE9", 1), FoldedHashWithKey("\xE9t\xE9 CAF\xC9", 1));
  EXPECT_EQ(FoldedHash{}("Lobby"), FoldedHash{}("LOBBY"));
  // The default hasher equals the keyed hash under RunHashKey, and case does not matter there
  // either.
  EXPECT_EQ(FoldedHash{}("Lobby"), FoldedHashWithKey("lobby", RunHashKey()));
  int sameUnderBothKeys = 0;
  std::set<std::size_t> buckets;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "name" + std::to_string(i);
    // The bool adds 1 for each name whose hash is the same under both keys; none of the 1000 may
    // match.
    sameUnderBothKeys += FoldedHashWithKey(name, 12345) == FoldedHashWithKey(name, 67890);
    // Taking the hash modulo 64 models a 64-bucket table.
    buckets.insert(FoldedHashWithKey(name, 12345) % 64);
  }
  EXPECT_EQ(sameUnderBothKeys, 0);
  EXPECT_EQ(buckets.size(), 64u);  // 1000 names fill every one of 64 buckets
  // Names of every length up to well past a word differ from their neighbours.
  std::set<std::size_t> lengths;
  // Strings of 0 to 39 'a's, under key 7, must give 40 distinct hashes; the empty string counts as
  // length 0.
  for (std::size_t n = 0; n < 40; ++n) lengths.insert(FoldedHashWithKey(std::string(n, 'a'), 7));
  EXPECT_EQ(lengths.size(), 40u);
}

}  // namespace
}  // namespace koru
