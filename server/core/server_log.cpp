#include "server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "ansi_text.h"
#include "console_output.h"

namespace koru {

std::string LogFileName(const std::tm& t) {
  char name[96];
  std::snprintf(name, sizeof name, "KORU 3-Server Logfile - %04d-%02d-%02d %02d.%02d.%02d.txt",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

namespace {

std::string CutWithMark(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "[... " + std::to_string(text.size() - limit) + " more bytes]";
}

}  // namespace

std::string LogValue(std::string_view value) {
  return CutWithMark(value, kMaxLoggedValue);
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == '\\' || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

FileLog::~FileLog() {
  Flush();
  CloseFile();
}

void FileLog::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A file deleted while the server runs (no name left on the open file) is
// closed, and the name is created again for the next line.
bool FileLog::EnsureOpen() {
  if (fd_ >= 0) {
    struct stat held {};
    if (::fstat(fd_, &held) == 0 && held.st_nlink > 0) return true;
    CloseFile();
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat opened {};
  const bool known = ::fstat(fd_, &opened) == 0;
  fileBytes_ = known ? static_cast<uint64_t>(opened.st_size) : 0;
  regularFile_ = known && S_ISREG(opened.st_mode);
  return true;
}

bool FileLog::Reopen() {
  const bool ok = held_.empty() || WriteHeld();
  CloseFile();
  return ok;
}

bool FileLog::Rotate(int keep) {
  const bool wrote = held_.empty() || WriteHeld();
  const int saved = keep_;
  keep_ = keep;
  const bool shifted = ShiftFiles();
  keep_ = saved;
  CloseFile();
  return wrote && shifted;
}

bool FileLog::ShiftFiles() {
  if (keep_ <= 0) return true;
  const auto numbered = [this](int n, const char* suffix) {
    return path_ + "." + std::to_string(n) + suffix;
  };
  for (const char* suffix : {"", ".gz"}) {
    ::unlink(numbered(keep_, suffix).c_str());
    for (int n = keep_ - 1; n >= 1; --n)
      ::rename(numbered(n, suffix).c_str(), numbered(n + 1, suffix).c_str());
  }
  return ::rename(path_.c_str(), numbered(1, "").c_str()) == 0 || errno == ENOENT;
}

bool FileLog::Admit(LogKind kind, uint32_t address) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return limit_.Admit(kind, address, now, [this](const std::string& summary) { WriteLog(summary); });
}

void FileLog::WriteSuppressed(bool everything) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  limit_.Sweep(now, everything, [this](const std::string& summary) { WriteLog(summary); });
}

void FileLog::WriteLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d.%02d.%02d %02d:%02d:%02d] ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // Escaped in the server's code page, then written as UTF-8: no byte a
  // client chose can end a line for a reader of either.
  const std::string line = stamp + AnsiToUtf8(EscapeForLog(CutWithMark(message, kMaxLogMessage))) + "\r\n";
  const bool first = held_.empty();
  held_ += line;
  if (!schedule_ || held_.size() >= kHeldBytes) return Flush();
  if (first) schedule_();
}

void FileLog::Flush() {
  if (held_.empty()) return;
  // A file that these lines would take past the limit is rotated first; a
  // file that has no line yet takes them whatever their size. Only a plain
  // file is renamed (never /dev/null or a pipe).
  if (sizeLimit_ > 0 && EnsureOpen() && regularFile_ && fileBytes_ > 0 &&
      fileBytes_ + held_.size() > sizeLimit_) {
    ShiftFiles();
    CloseFile();
  }
  WriteHeld();
}

bool FileLog::WriteHeld() {
  const bool ok =
      EnsureOpen() && ::write(fd_, held_.data(), held_.size()) == static_cast<ssize_t>(held_.size());
  if (ok) fileBytes_ += held_.size();
  held_.clear();
  if (held_.capacity() > kHeldBytes) held_.shrink_to_fit();
  if (ok) return true;
  CloseFile();
  PrintLine("Could not write the Log file.");
  return false;
}

}  // namespace koru
