// INI profile files, read and written by the rules the chat server and the
// console have always used for koru3srv.ini.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koru {

// The number rule shared by the profile reader and the chat protocol: leading
// blanks, then an optional sign and decimal digits that fit in 32 bits, or "$"
// and 1 to 8 hexadecimal digits (two's complement). Anything else is no number.
std::optional<int32_t> ParseNumber(std::string_view text);

// Splits a comma text (the IPList value) into its entries.
std::vector<std::string> SplitCommaText(std::string_view text);

// Joins entries with "," the way the console writes the IPList value.
std::string JoinCommaText(const std::vector<std::string>& entries);

// Buffer sizes of the two programs: values and key lists are cut to fit.
struct ProfileLimits {
  std::size_t ValueBuffer;    // a value holds at most ValueBuffer - 1 characters
  std::size_t KeyListBuffer;  // key names (each with a terminator) that fit are seen
};
inline constexpr ProfileLimits kServerProfileLimits{1024, 8192};
inline constexpr ProfileLimits kConsoleProfileLimits{2048, 16384};

using ProfileEntries = std::vector<std::pair<std::string, std::string>>;

// A new version of a file written beside it (same folder, flushed to disk)
// that replaces the file only when committed; dropped uncommitted, it is
// removed and the file stays as it was.
class PendingSave {
 public:
  PendingSave(std::string temp, std::string file) : temp_(std::move(temp)), file_(std::move(file)) {}
  PendingSave(PendingSave&& other) noexcept : temp_(std::move(other.temp_)), file_(std::move(other.file_)) {
    other.temp_.clear();
  }
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  PendingSave& operator=(PendingSave&&) = delete;
  ~PendingSave();
  // Renames the new version over the file; false (errno set) leaves the file.
  bool Commit();

 private:
  std::string temp_;  // empty once committed or dropped
  std::string file_;
};

class ProfileFile {
 public:
  explicit ProfileFile(ProfileLimits limits = kServerProfileLimits) : limits_(limits) {}

  // A missing or unreadable file gives an empty profile.
  static ProfileFile Load(const std::string& path, ProfileLimits limits = kServerProfileLimits);
  static ProfileFile FromText(std::string_view text, ProfileLimits limits = kServerProfileLimits);
  // The file as it is to be updated: a missing file gives an empty profile; a
  // file that exists but isn't a regular file that can be read gives nothing
  // (errno tells why), since replacing it would lose what it holds.
  static std::optional<ProfileFile> LoadForUpdate(const std::string& path,
                                                  ProfileLimits limits = kServerProfileLimits);

  // The value of the key's first occurrence (blanks around it dropped, one pair
  // of enclosing quotes removed, cut to the value buffer), or nothing when the
  // section or key is absent.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  std::string ReadText(std::string_view section, std::string_view key, std::string_view fallback) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // The keys of a section in file order, as far as the key list buffer holds them.
  std::vector<std::string> SectionKeys(std::string_view section) const;

  // The section-entries rule: one entry per key (case-blind), holding the value of
  // its first occurrence and the letter case of its last; empty values make none.
  ProfileEntries SectionEntries(std::string_view section) const;

  // Replaces the key's first occurrence or appends it to its section; a missing
  // section is appended to the file.
  void Write(std::string_view section, std::string_view key, std::string_view value);
  // Removes every occurrence of the section: its header and all its entries.
  void EraseSection(std::string_view section);

  // The file as text, every line ended as the file read ended its first
  // line: LF for a file of LF lines, otherwise (and for a new file) CR LF.
  std::string Text() const;
  // Replaces the file atomically (temporary file in the same folder, flush,
  // rename). A symbolic link is followed and its target replaced; the file
  // keeps its mode and, as far as this process may give it, its owner. On
  // failure the old file is left as it was and errno tells why.
  bool Save(const std::string& path) const;
  // The first half of Save: the new version written beside the file. Refused
  // (errno EACCES) when the file is read-only for everyone, or not writable
  // by this process: such a file is not silently replaced.
  std::optional<PendingSave> Prepare(const std::string& path) const;

 private:
  struct Section {
    std::size_t Header;  // index of the header line
    std::size_t End;     // one past its last line
  };
  std::optional<Section> FindSection(std::string_view section) const;
  std::optional<std::size_t> FindKey(const Section& s, std::string_view key) const;

  ProfileLimits limits_;
  std::vector<std::string> lines_;
  const char* lineEnd_ = "\r\n";
};

}  // namespace koru
