/*
 * Converts log entries to and from the stream's text form. AppendCommand writes each field under a
 * one-letter name, with numbers as to_chars text, and ParseEntry reads such pairs back. It refuses
 * an entry when a number does not read whole or a required field is absent. IdBefore compares
 * stream ids by their numbers, not as text.
 */
#include "cluster_entry.h"

#include <charconv>

namespace koru::cluster {
namespace {

template <typename Number>
std::string NumberText(Number value) {
  char text[32];
  // 32 bytes hold any 64-bit integer's 20 digits and a double's shortest form, so the text always
  // fits.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;  // shortest exact form
  return std::string(text, end);
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a text read to its end counts: "12x", "" and an out-of-range value are all refused.
  return error == std::errc() && end == text.data() + text.size();
}

bool IsKnownKind(char kind) {
  return kind == static_cast<char>(EntryKind::Open) || kind == static_cast<char>(EntryKind::Request) ||
         kind == static_cast<char>(EntryKind::End) || kind == static_cast<char>(EntryKind::Gone);
}

}  // namespace

bool IdBefore(std::string_view a, std::string_view b) {
  const auto parse = [](std::string_view id, uint64_t& ms, uint64_t& seq) {
    const auto dash = id.find('-');
    return dash != std::string_view::npos && ParseNumber(id.substr(0, dash), ms) &&
           ParseNumber(id.substr(dash + 1), seq);
  };
  uint64_t am = 0, as = 0, bm = 0, bs = 0;
  // An unreadable b comes after nothing, so the answer is false even when a is unreadable too.
  if (!parse(b, bm, bs)) return false;
  if (!parse(a, am, as)) return true;
  // Numbers, not text: "5-3" against "5-10" compares 3 < 10 and gives true, where a text
  // comparison would give false.
  return am < bm || (am == bm && as < bs);
}

std::string TimeText(OleDate time) {
  return NumberText(time);
}

std::vector<std::string> AppendCommand(std::string_view stream, const Entry& entry) {
  return {"XADD",
          std::string(stream),
          "*",
          "k",
          std::string(1, static_cast<char>(entry.Kind)),
          "m",
          entry.Member,
          "c",
          NumberText(entry.Connection),
          "t",
          NumberText(entry.Time),
          "a",
          NumberText(entry.Address),
          "d",
          entry.Data};
}

std::optional<Entry> ParseEntry(std::string id,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
  Entry entry;
  entry.Id = std::move(id);
  // One bit per required field (k 1, m 2, c 4, t 8). The fields a and d may be missing and keep 0
  // and empty. A repeated field keeps its last value, and unknown or longer names are skipped.
  unsigned seen = 0;
  for (const auto& [field, value] : fields) {
    if (field.size() != 1) continue;
    bool ok = true;
    switch (field[0]) {
      case 'k':
        // A kind that is not one of the four fails the whole entry.
        ok = value.size() == 1 && IsKnownKind(value[0]);
        if (ok) entry.Kind = static_cast<EntryKind>(value[0]);
        seen |= 1;
        break;
      case 'm':
        entry.Member = value;
        seen |= 2;
        break;
      case 'c':
        ok = ParseNumber(value, entry.Connection);
        seen |= 4;
        break;
      case 't':
        ok = ParseNumber(value, entry.Time);
        seen |= 8;
        break;
      case 'a':
        ok = ParseNumber(value, entry.Address);
        break;
      case 'd':
        entry.Data = value;
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  if (seen != 15) return std::nullopt;
  return entry;
}

}  // namespace koru::cluster
