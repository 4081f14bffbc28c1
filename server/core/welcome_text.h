// The welcome text file, split into lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koru {

// Lines end at CR LF, a lone CR or a lone LF; a last line without an end counts;
// a zero byte ends the text.
std::vector<std::string> SplitWelcomeLines(std::string_view text);

// Nothing when the file can't be read.
std::optional<std::vector<std::string>> LoadWelcomeText(const std::string& path);

}  // namespace koru
