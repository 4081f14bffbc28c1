// Results of a run: one line of key=value pairs for scripts, a table for people.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korubench {

class Report {
 public:
  // A figure: `key` for the result line, `title` for the table ("" keeps it out of the table).
  void Add(std::string key, std::string value, std::string title = "");
  void Add(std::string key, double value, int decimals, std::string title = "");
  // "RESULT key=value key=value ..."; values never hold blanks.
  std::string Line() const;
  // Two aligned columns: title and value.
  std::string Table() const;

 private:
  struct Entry {
    std::string Key, Value, Title;
  };
  std::vector<Entry> entries_;
};

// The pairs of a result line, in order; nothing when the line is not one.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseResultLine(std::string_view line);

}  // namespace korubench
