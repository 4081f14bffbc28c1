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
  // Opens (or creates) the file for each line and closes it again, so a file
  // deleted while the server runs is created anew. A failure prints a line on
  // the console and loses the log line.
  void WriteLog(std::string_view message) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace koru
