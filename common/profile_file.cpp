/*
 * Keeps an INI file as its list of lines, exactly as read, so a rewrite changes only the lines
 * that were edited. FindSection and FindKey scan those lines again on every call and compare names
 * with SameName. Reads trim values, remove quotes and cut values to the limits the file was made
 * with. Write and EraseSection edit the line list in place, and Text joins it again using the line
 * end taken from the first line. Save is Prepare, which writes a flushed temporary file beside the
 * target, followed by PendingSave::Commit, which renames it over the target and flushes the
 * folder.
 */
#include "profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "ansi_text.h"

namespace koru {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A line is a header when its first non-blank character is '['. The name is the trimmed text up to
// the first ']', or the rest of the line when there is none: "[ Users ] x" gives "Users".
std::optional<std::string_view> HeaderName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  const auto close = line.find(']');
  return Trim(close == std::string_view::npos ? line : line.substr(0, close));
}

struct EntryLine {
  std::string_view Key;
  std::string_view Value;
};

// Header lines are never entries, even when they contain '='. The split is at the first '=', so
// "a=b=c" gives key "a" and value "b=c". A line without '=' is no entry.
std::optional<EntryLine> ParseEntry(std::string_view line) {
  if (HeaderName(line)) return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return EntryLine{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only spaces are skipped here, not tabs. In the hex form every character after '$' counts as a
// digit, so a trailing blank makes it fail. "$FFFFFFFF" gives -1.
std::optional<int32_t> ParseNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '$') {
    ++i;
    const std::size_t digits = text.size() - i;
    // A bare "$" fails, and so do 9 or more characters. Eight hex digits fill exactly 32 bits, so
    // no shift loses a bit.
    if (digits < 1 || digits > 8) return std::nullopt;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
      const int d = HexValue(text[i]);
      if (d < 0) return std::nullopt;
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(value);
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // A lone sign, or nothing after the blanks, is no number.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Stopping at 2^31 keeps the int64 from overflowing on long digit strings. That value itself
    // passes only when negative: "-2147483648" is accepted, while "2147483648" fails below.
    if (value > 2147483648ll) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Entries are separated by commas, by runs of bytes 0x01 to 0x20, or both. An unquoted entry also
// ends at a blank, so "a b" gives two entries. Inside quotes a doubled quote stands for one quote,
// and an unclosed quote takes the rest of the text. "a,,b" gives "a", "" and "b". A trailing comma
// adds nothing.
std::vector<std::string> SplitCommaText(std::string_view text) {
  std::vector<std::string> entries;
  text = text.substr(0, text.find('\0'));  // the text ends at a zero byte
  auto isSpace = [](char c) { return c >= 0x01 && c <= 0x20; };
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  while (i < text.size()) {
    std::string entry;
    if (text[i] == '"') {
      // ` "x,""y"" ", z` gives `x,"y" ` and `z`: the comma and the blank inside the quotes stay
      // part of the entry.
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            entry += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        entry += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && !isSpace(text[i])) entry += text[i++];
    }
    entries.push_back(std::move(entry));
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ',') {
      ++i;
      while (i < text.size() && isSpace(text[i])) ++i;
    }
  }
  return entries;
}

// Entries are joined without quoting, so an entry holding a comma or a blank comes back from
// SplitCommaText as several entries.
std::string JoinCommaText(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ',';
    text += entries[i];
  }
  return text;
}

ProfileFile ProfileFile::Load(const std::string& path, ProfileLimits limits) {
  // Only a regular file is read: a named pipe or a device under the file's
  // name would otherwise hold the reader forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ProfileFile(limits);
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A read interrupted by a signal is retried. Any other error ends the reading and keeps the
      // text read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return FromText(text, limits);
}

// The line end becomes LF only when the first line ends in a bare LF. Text without any LF, or
// whose first line ends in CR LF, keeps CR LF.
ProfileFile ProfileFile::FromText(std::string_view text, ProfileLimits limits) {
  ProfileFile file(limits);
  const std::size_t firstEnd = text.find('\n');
  if (firstEnd != std::string_view::npos && (firstEnd == 0 || text[firstEnd - 1] != '\r'))
    file.lineEnd_ = "\n";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    // A lone CR, a lone LF and a CR LF pair each end a line. "a\r\n\r\nb" gives "a", "" and "b". A
    // final line end does not add an empty line.
    file.lines_.emplace_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return file;
}

// Only the first header with the name is found. The section runs up to the next header of any
// name, or to the end of the file.
std::optional<ProfileFile::Section> ProfileFile::FindSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = HeaderName(lines_[i]);
    if (!name || !SameName(*name, Trim(section))) continue;
    std::size_t end = i + 1;
    while (end < lines_.size() && !HeaderName(lines_[end])) ++end;
    return Section{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> ProfileFile::FindKey(const Section& s, std::string_view key) const {
  for (std::size_t i = s.Header + 1; i < s.End; ++i) {
    const auto entry = ParseEntry(lines_[i]);
    if (entry && SameName(entry->Key, Trim(key))) return i;
  }
  return std::nullopt;
}

std::optional<std::string> ProfileFile::Value(std::string_view section, std::string_view key) const {
  const auto s = FindSection(section);
  if (!s) return std::nullopt;
  const auto line = FindKey(*s, key);
  if (!line) return std::nullopt;
  // This cannot fail: FindKey returns only lines for which ParseEntry succeeded.
  std::string_view value = ParseEntry(lines_[*line])->Value;
  // Quotes are removed only when the same quote character opens and closes the value. A single
  // quote character on its own stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  // With the server limits (1024) at most 1023 characters are kept, mirroring a terminated buffer
  // of that size.
  return std::string(value.substr(0, limits_.ValueBuffer - 1));
}

std::string ProfileFile::ReadText(std::string_view section, std::string_view key,
                                  std::string_view fallback) const {
  auto value = Value(section, key);
  // The fallback is cut to the same length as a found value.
  return value ? *value : std::string(fallback.substr(0, limits_.ValueBuffer - 1));
}

int32_t ProfileFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  std::string text = ReadText(section, key, "");
  // "0x1F" becomes "$1F", which gives 31. A bare "0x" is not rewritten and fails. Value has
  // already trimmed the blanks, so a "0x" prefix can only sit at index 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.replace(0, 2, "$");
  return ParseNumber(text).value_or(fallback);
}

bool ProfileFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  // Any nonzero number is true. A missing key or text that is no number gives the fallback.
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

std::vector<std::string> ProfileFile::SectionKeys(std::string_view section) const {
  std::vector<std::string> keys;
  const auto s = FindSection(section);
  if (!s) return keys;
  // Each key costs its length plus one terminator. With 8192 bytes and 9-character keys, 819 keys
  // fit (1 + 819 × 10 = 8191). At the 820th key the loop stops, and any later keys go unseen even
  // if they are shorter.
  std::size_t used = 1;  // the list's final terminator
  for (std::size_t i = s->Header + 1; i < s->End; ++i) {
    const auto entry = ParseEntry(lines_[i]);
    if (!entry) continue;
    if (used + entry->Key.size() + 1 > limits_.KeyListBuffer) break;
    used += entry->Key.size() + 1;
    keys.emplace_back(entry->Key);
  }
  return keys;
}

// The value is looked up through FindKey, which always finds a key's first occurrence. A later
// duplicate then replaces the stored pair with its own spelling. "Bob=1" followed by "bob=2" gives
// one entry {"bob", "1"}.
ProfileEntries ProfileFile::SectionEntries(std::string_view section) const {
  ProfileEntries entries;
  for (const auto& key : SectionKeys(section)) {
    const std::string value = ReadText(section, key, "");
    auto it = entries.begin();
    while (it != entries.end() && !SameName(it->first, key)) ++it;
    if (value.empty()) {
      if (it != entries.end()) entries.erase(it);
    } else if (it != entries.end()) {
      *it = {key, value};
    } else {
      entries.emplace_back(key, value);
    }
  }
  return entries;
}

void ProfileFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  std::string line;
  // The key and value are written as given, with no quotes added and no trimming.
  line.append(key).append("=").append(value);
  const auto s = FindSection(section);
  if (!s) {
    std::string header;
    header.append("[").append(section).append("]");
    // A new section goes at the very end of the file, with no blank line before its header.
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(line));
    return;
  }
  if (const auto existing = FindKey(*s, key)) {
    lines_[*existing] = std::move(line);
    return;
  }
  std::size_t at = s->End;
  while (at > s->Header + 1 && Trim(lines_[at - 1]).empty()) --at;  // before the blank lines that end it
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void ProfileFile::EraseSection(std::string_view section) {
  // FindSection runs again after every erase because the indexes shift. This is also how duplicate
  // sections with the same name all go.
  while (const auto s = FindSection(section))
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(s->Header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(s->End));
}

std::string ProfileFile::Text() const {
  std::string text;
  // Every line gets the line end, the last one included.
  for (const auto& line : lines_) text += line + lineEnd_;
  return text;
}

namespace {

// The file a path names once symbolic links are followed, so that a save
// replaces the link's target and the link stays. A path whose last link
// leads nowhere yet names the file the link points at.
std::string ReplacedFile(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {  // the system's own bound on links in a row
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // A link's st_size is the length of its target. When it reports 0, PATH_MAX is used instead.
    // readlink adds no terminator, so the string is cut to the count it returns.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return current;
    target.resize(static_cast<std::size_t>(n));
    // A relative target is taken from the link's folder: a link /etc/app/k.ini pointing to
    // ../x.ini gives /etc/app/../x.ini.
    if (target.empty() || target.front() != '/') {
      const auto slash = current.rfind('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = std::move(target);
  }
  return current;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // Partial writes continue from where they stopped. A write that returns 0 counts as failure,
    // so the loop cannot spin forever.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void KeepOwner(int fd, const struct stat& old) {
  // Passing -1 as the user keeps the current owner and changes only the group. A failure here does
  // not stop the save.
  if (fchown(fd, old.st_uid, old.st_gid) == 0) return;
  // Without the right to give the file away it belongs to whoever saved it,
  // and keeps its group where that is one of the saver's.
  if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) return;
}

// Flushes the folder's entry of a renamed file, so that the new name survives a crash.
void SyncFolderOf(const std::string& file) {
  const auto slash = file.rfind('/');
  // "k.ini" gives ".", "/k.ini" gives "/", and "/a/k.ini" gives "/a". An fsync failure is not
  // reported.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::optional<ProfileFile> ProfileFile::LoadForUpdate(const std::string& path, ProfileLimits limits) {
  struct stat st {};
  // stat follows links, so a link that points nowhere also ends up at ENOENT and gives an empty
  // profile.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ProfileFile(limits);  // created by the first save
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  // Load turns an unreadable file into an empty profile. This probe is what separates "can't read"
  // from "doesn't exist" before Load opens the file again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // what can't be read can't be updated either
  ::close(fd);
  return Load(path, limits);
}

PendingSave::~PendingSave() {
  // A moved-from or committed save has an empty temp_, so nothing is unlinked twice.
  if (!temp_.empty()) unlink(temp_.c_str());
}

bool PendingSave::Commit() {
  if (temp_.empty()) {
    errno = EINVAL;
    return false;
  }
  // When the rename fails, temp_ stays set and the destructor removes the temporary file.
  if (rename(temp_.c_str(), file_.c_str()) != 0) return false;
  temp_.clear();
  // Once the rename is done, a failed folder flush still counts as success.
  SyncFolderOf(file_);
  return true;
}

// The text is built before any file is touched. The checks and the temporary file apply to the
// resolved link target, not to the link itself.
std::optional<PendingSave> ProfileFile::Prepare(const std::string& path) const {
  const std::string text = Text();
  const std::string file = ReplacedFile(path);
  // The new file takes the old one's mode and, as far as this process may
  // give it, its owner; a new file is readable by everyone. A file nobody
  // may write (mode without write bits, or not writable by this process) is
  // the admin's "leave it": refused, not replaced behind its back.
  struct stat old {};
  const bool exists = stat(file.c_str(), &old) == 0;
  if (exists && ((old.st_mode & 0222) == 0 || access(file.c_str(), W_OK) != 0)) {
    // When the mode has no write bits, access is never called and errno is set to EACCES.
    // Otherwise errno is kept as access left it.
    errno = (old.st_mode & 0222) == 0 ? EACCES : errno;
    return std::nullopt;
  }
  std::string temp = file + ".XXXXXX";
  // mkstemp replaces the X's and creates a new file with mode 0600. Because the file is in the
  // target's folder, the rename stays on one filesystem.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return std::nullopt;
  if (exists) {
    KeepOwner(fd, old);
    // The mode is set after the owner because chown may clear the setuid and setgid bits. The
    // 07777 mask keeps those bits and the sticky bit.
    fchmod(fd, old.st_mode & 07777);
  } else {
    fchmod(fd, 0644);
  }
  const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  // errno is saved because close could overwrite the error from the write or the fsync.
  const int savedErrno = errno;
  close(fd);
  if (!ok) {
    unlink(temp.c_str());
    errno = savedErrno;
    return std::nullopt;
  }
  return PendingSave(std::move(temp), file);
}

bool ProfileFile::Save(const std::string& path) const {
  std::optional<PendingSave> pending = Prepare(path);
  // If Commit fails, the PendingSave destructor deletes the temporary file and the old file stays
  // as it was.
  return pending && pending->Commit();
}

}  // namespace koru
