// Words and text helpers of the terminal client: results and rights in words,
// counts with the right noun, and Windows-1252 text made safe for a terminal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace koru::chat {

// Words for a result or reason number: "nickname in use" for 5.
std::string ResultWords(uint8_t result);

// Words for a rights letter: "owner" for '2'.
std::string RightsWords(char letter);

// "1 room", "2 rooms": the count and the noun in the number it needs.
std::string Count(std::size_t n, std::string_view singular, std::string_view plural);

// Windows-1252 text as UTF-8 for a terminal, with control bytes replaced so that
// nothing the server sends can move the cursor or change the terminal.
std::string Printable(std::string_view ansi);

// True when a typed line carries a password and must stay out of the history.
bool HoldsPassword(std::string_view line);

// The parts one after the other, in one allocation. Used in place of
// `"literal" + std::string(...)`, whose inlined insert GCC 12 takes for an
// overlapping copy at -O2 (-Wrestrict, a false positive).
std::string Cat(std::initializer_list<std::string_view> parts);

// Blanks off both ends.
std::string_view Trim(std::string_view s);

// Takes the first blank-separated word off the front of the text.
std::string_view NextWord(std::string_view& s);

}  // namespace koru::chat
