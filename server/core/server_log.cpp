#include "server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  fileBytes_ = ::fstat(fd_, &opened) == 0 ? static_cast<uint64_t>(opened.st_size) : 0;
  return true;
}

bool FileLog::Reopen() {
  const bool hadHeld = !held_.empty();
  const uint64_t before = written_;
  Flush();
  const bool ok = !hadHeld || written_ != before;
  CloseFile();
  written_ = 0;
  full_ = false;
  return ok;
}

bool FileLog::Rotate(int keep) {
  Flush();
  bool ok = true;
  if (keep > 0) {
    const auto numbered = [this](int n) { return path_ + "." + std::to_string(n); };
    ::unlink(numbered(keep).c_str());
    for (int n = keep - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
    ok = ::rename(path_.c_str(), numbered(1).c_str()) == 0 || errno == ENOENT;
  }
  Reopen();
  return ok;
}

void FileLog::WriteLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d.%02d.%02d %02d:%02d:%02d] ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (full_) return;
  // Escaped in the server's code page, then written as UTF-8: no byte a
  // client chose can end a line for a reader of either.
  std::string line = stamp + AnsiToUtf8(EscapeForLog(CutWithMark(message, kMaxLogMessage))) + "\r\n";
  if (sizeLimit_ > 0 && written_ + held_.size() + line.size() > sizeLimit_) {
    full_ = true;
    line = stamp + std::string("The log file is full (") + std::to_string(sizeLimit_) +
           " bytes); later lines of this run are dropped.\r\n";
  }
  const bool first = held_.empty();
  held_ += line;
  if (!schedule_ || held_.size() >= kHeldBytes) return Flush();
  if (first) schedule_();
}

void FileLog::Flush() {
  if (held_.empty()) return;
  const bool ok =
      EnsureOpen() && ::write(fd_, held_.data(), held_.size()) == static_cast<ssize_t>(held_.size());
  if (ok) {
    written_ += held_.size();
    fileBytes_ += held_.size();
  }
  held_.clear();
  if (held_.capacity() > kHeldBytes) held_.shrink_to_fit();
  if (ok) return;
  CloseFile();
  PrintLine("Could not write the Log file.");
}

}  // namespace koru
