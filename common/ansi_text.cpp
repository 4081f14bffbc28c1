/*
 * Maps Windows-1252 bytes to Unicode and back, and folds them to lower case. One compile-time fold
 * table serves FoldByte, FoldName, SameName and the keyed hash, so equality and hashing agree on
 * which names match. The hash key is drawn once per run, on first use. Conversion to UTF-8 goes
 * byte by byte through the 32 special code points of 0x80 to 0x9F; the reverse decodes UTF-8 and
 * looks each code point back up.
 */
#include "ansi_text.h"

#include <algorithm>
#include <array>
#include <random>

namespace koru {
namespace {

// Code points of the bytes 0x80 to 0x9F; the rest of the code page is Latin-1.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Starts as the identity, then maps each upper-case letter to the byte 32 above it; the four pairs
// among the high controls are set by hand because their lower forms are not 32 apart.
constexpr std::array<unsigned char, 256> MakeFoldTable() {
  std::array<unsigned char, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<unsigned char>(c + 32);
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) table[c] = static_cast<unsigned char>(c + 32);  // 0xD7 is the multiplication sign
  table[0x8A] = 0x9A;                                              // S with caron
  table[0x8C] = 0x9C;                                              // ligature OE
  table[0x8E] = 0x9E;                                              // Z with caron
  table[0x9F] = 0xFF;                                              // Y with diaeresis
  return table;
}

constexpr auto kFold = MakeFoldTable();

char32_t CodePointOf(unsigned char c) {
  // Only 0x80 to 0x9F differ from Latin-1: 0x80 gives 0x20AC, while 0xE9 stays 0xE9.
  return (c >= 0x80 && c <= 0x9F) ? kHighControls[c - 0x80] : c;
}

// Writes at most three bytes, since every code point passed here comes from one byte of the code
// page and is below 0x10000.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

unsigned char FoldByte(unsigned char c) {
  return kFold[c];
}

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(kFold[static_cast<unsigned char>(c)]);
  return folded;
}

bool SameName(std::string_view a, std::string_view b) {
  // Unequal lengths can never match, because folding maps each byte to exactly one byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (kFold[static_cast<unsigned char>(a[i])] != kFold[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

namespace {

// 64 by 64 to 128 bits, the halves folded together: the mixing step of a
// keyed multiply hash.
uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t DrawKey() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

uint64_t RunHashKey() {
  // Drawn once, on the first call; every hash in the run then uses the same key, so hashes already
  // stored in containers stay valid.
  static const uint64_t key = DrawKey();
  return key;
}

std::size_t FoldedHashWithKey(std::string_view name, uint64_t key) {
  constexpr uint64_t kOdd1 = 0xa0761d6478bd642full, kOdd2 = 0xe7037ed1a0b428dbull;
  // The length enters first, so names that differ only by trailing zero bytes in the last word
  // still hash apart.
  uint64_t h = key ^ Mix(name.size() ^ kOdd1, key ^ kOdd2);
  std::size_t at = 0;
  while (at < name.size()) {
    uint64_t word = 0;
    const std::size_t n = std::min<std::size_t>(8, name.size() - at);
    // Packs up to 8 folded bytes little-endian: "Ab" gives 0x61 | 0x62 << 8, the same word as
    // "aB".
    for (std::size_t i = 0; i < n; ++i)
      word |= static_cast<uint64_t>(kFold[static_cast<unsigned char>(name[at + i])]) << (8 * i);
    // The offset enters each step, so the same word at another position gives a different value.
    h = Mix(h ^ word ^ kOdd1, key ^ kOdd2 ^ (at + 1));
    at += n;
  }
  return static_cast<std::size_t>(Mix(h, kOdd2 ^ key));
}

std::size_t FoldedHash::operator()(std::string_view name) const {
  return FoldedHashWithKey(name, RunHashKey());
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, CodePointOf(static_cast<unsigned char>(c)));
  return out;
}

std::optional<unsigned char> AnsiByteOf(char32_t cp) {
  // Below 0x80 and from 0xA0 to 0xFF, code point and byte are equal; anything else must be one of
  // the 32 table entries or has no byte.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (std::size_t i = 0; i < kHighControls.size(); ++i)
    if (kHighControls[i] == cp) return static_cast<unsigned char>(0x80 + i);
  return std::nullopt;
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3;
    } else {
      return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the text is rejected.
      if (i + k >= utf8.size()) return std::nullopt;
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // An overlong form (a character in more bytes than it needs) is no UTF-8.
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0 with one extra byte, which is below 0x80, so it fails.
    if (cp < kSmallest[extra]) return std::nullopt;
    const auto byte = AnsiByteOf(cp);
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
    i += extra + 1;
  }
  return out;
}

}  // namespace koru
