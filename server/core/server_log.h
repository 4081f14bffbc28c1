// The server log: one file per run, one time-stamped line per event.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace koru {

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Appends one line; never fails towards its caller.
  virtual void WriteLog(std::string_view message) = 0;
};

// "KORU 3-Server Logfile - yyyy-mm-dd hh.nn.ss.txt" for the given start time.
std::string LogFileName(const std::tm& start);

// Bytes below 0x20 and 0x7F written as \xNN, so that no value a client chose
// can start a line of its own in the log.
std::string EscapeForLog(std::string_view text);

class FileLog : public LogWriter {
 public:
  explicit FileLog(std::string path) : path_(std::move(path)) {}
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Appends one whole line with one write, so readers never see half a line.
  // The file stays open between lines (opening it for every line cost a third
  // of a login); a file deleted while the server runs is noticed and created
  // anew. A failure prints a line on the console, loses the log
  // line and tries again from the start with the next one.
  void WriteLog(std::string_view message) override;
  const std::string& path() const { return path_; }

 private:
  bool EnsureOpen();
  void CloseFile();

  std::string path_;
  int fd_ = -1;
};

}  // namespace koru
