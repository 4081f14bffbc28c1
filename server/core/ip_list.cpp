/*
 * Matches a dotted address against ordered entries, each a letter (A/a allow, D/d deny, any other
 * the fallback) followed by a four-part pattern. The first entry whose parts all match, "*"
 * matching anything, decides.
 */
#include "ip_list.h"

#include <array>

namespace koru {
namespace {

// Cut at the first three dots; the fourth part keeps any further dots.
std::array<std::string_view, 4> SplitFour(std::string_view text) {
  std::array<std::string_view, 4> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    // With fewer than three dots the remaining parts stay empty, e.g. "10.1" gives "10", "1", "",
    // "".
    if (dot == std::string_view::npos) {
      parts[i] = text;
      return parts;
    }
    parts[i] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  parts[3] = text;
  return parts;
}

}  // namespace

bool MatchIPList(std::string_view address, const std::vector<std::string>& list, bool fallback) {
  const auto have = SplitFour(address);
  for (const auto& entry : list) {
    if (entry.empty()) continue;
    // The first character is the entry's letter; the rest is the pattern.
    const auto want = SplitFour(std::string_view(entry).substr(1));
    bool matches = true;
    // Parts compare as text: "010" does not match "10", and an empty pattern part matches only an
    // empty address part.
    for (std::size_t i = 0; i < 4 && matches; ++i) matches = want[i] == "*" || want[i] == have[i];
    if (!matches) continue;
    switch (entry[0]) {
      case 'A':
      case 'a':
        return true;
      case 'D':
      case 'd':
        return false;
      default:
        return fallback;
    }
  }
  return fallback;
}

}  // namespace koru
