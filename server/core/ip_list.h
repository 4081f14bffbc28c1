// The IP access list: allow and deny entries with "*" patterns, first match decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace koru {

// True when the list allows the dotted address; fallback when no entry matches.
bool MatchIPList(std::string_view address, const std::vector<std::string>& list, bool fallback);

}  // namespace koru
