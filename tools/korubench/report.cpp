/*
 * Collects a run's figures in the order they are added and renders them twice, as a single RESULT
 * line and as an aligned table; ParseResultLine reads such a line back into its pairs.
 */
#include "report.h"

#include <cstdio>

namespace korubench {

void Report::Add(std::string key, std::string value, std::string title) {
  // Blanks and '=' in a value become '_', so the line splits back unambiguously; keys are not
  // changed.
  for (char& c : value)
    if (c == ' ' || c == '\t' || c == '\n' || c == '=') c = '_';
  entries_.push_back({std::move(key), std::move(value), std::move(title)});
}

void Report::Add(std::string key, double value, int decimals, std::string title) {
  char buf[64];
  // For example, 3.14159 with decimals 2 gives "3.14".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  Add(std::move(key), std::string(buf), std::move(title));
}

std::string Report::Line() const {
  std::string line = "RESULT";
  for (const auto& e : entries_) line += " " + e.Key + "=" + e.Value;
  return line;
}

std::string Report::Table() const {
  std::size_t width = 0;
  // The width counts every title, and each row gets two spaces beyond the longest.
  for (const auto& e : entries_) width = std::max(width, e.Title.size());
  std::string table;
  for (const auto& e : entries_) {
    if (e.Title.empty()) continue;
    table += "  " + e.Title + std::string(width - e.Title.size() + 2, ' ') + e.Value + "\n";
  }
  return table;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseResultLine(std::string_view line) {
  constexpr std::string_view kHead = "RESULT";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  line.remove_prefix(kHead.size());
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!line.empty()) {
    // A second blank, or text joined directly to "RESULT", means the line is not a result line;
    // "RESULT" alone gives an empty list.
    if (line[0] != ' ') return std::nullopt;
    line.remove_prefix(1);
    const std::size_t end = line.find(' ');
    const std::string_view pair = line.substr(0, end);
    const std::size_t eq = pair.find('=');
    // A pair needs a non-empty key, but its value may be empty.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    pairs.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return pairs;
}

}  // namespace korubench
