/*
 * Turns a welcome text into lines: LoadWelcomeText reads a regular file whole, and
 * SplitWelcomeLines cuts it at CR, LF or CRLF.
 */
#include "welcome_text.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace koru {

std::vector<std::string> SplitWelcomeLines(std::string_view text) {
  // Anything after the first NUL byte is dropped.
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // CRLF counts as one break: "a\r\nb" gives two lines, and a trailing break adds no empty line.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

std::optional<std::vector<std::string>> LoadWelcomeText(const std::string& path) {
  struct stat st {};
  // A missing file or one that is not regular, such as a directory, gives nullopt.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return SplitWelcomeLines(buffer.str());
}

}  // namespace koru
