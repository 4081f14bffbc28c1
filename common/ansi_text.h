// 8-bit text of the Windows-1252 code page: case-blind comparison and hashing
// of names, and conversion to and from UTF-8 for display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru {

// Lower-case partner of a Windows-1252 byte (ASCII letters and the accented
// Latin letters of the code page); every other byte is returned unchanged.
unsigned char FoldByte(unsigned char c);

// The name with every byte folded: two names compare equal case-blind exactly
// when their folded forms are equal.
std::string FoldName(std::string_view name);

bool SameName(std::string_view a, std::string_view b);

// The folded name hashed under a key. Name indexes use a key drawn at random
// when the program starts, so that no client can choose names that collide.
std::size_t FoldedHashWithKey(std::string_view name, uint64_t key);
uint64_t RunHashKey();

// Hash and equality for unordered containers keyed by names compared case-blind.
struct FoldedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const;
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b); }
};

// Windows-1252 bytes to UTF-8. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value, so
// every byte string survives a round trip.
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 to Windows-1252; nothing when a character has no byte in the code page
// or the input is not valid UTF-8.
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);

// The Windows-1252 byte of a Unicode code point, if the code page holds it.
std::optional<unsigned char> AnsiByteOf(char32_t codePoint);

}  // namespace koru
