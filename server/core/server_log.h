// The server log: one time-stamped line per event, written as UTF-8 (the
// server's text is Windows-1252), to one file per run or to the file
// [General] Log file names. The file can be reopened (after logrotate renamed
// it) and rotated in place (path -> path.1 -> path.2 ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "log_rate_limit.h"

namespace koru {

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Appends one line; never fails towards its caller.
  virtual void WriteLog(std::string_view message) = 0;
  // Hands the lines held back so far to the file.
  virtual void Flush() {}
  // Asked before a routine line of this kind about this client address is
  // built: false when it is one too many for now (it is counted, and a
  // summary line says how many were left out).
  virtual bool Admit(LogKind /*kind*/, uint32_t /*address*/) { return true; }
};

// "KORU 3-Server Logfile - yyyy-mm-dd hh.nn.ss.txt" for the given start time.
std::string LogFileName(const std::tm& start);

// Longest value a client chose (a nickname it asked for, say) that a log line
// quotes whole, and longest message one line holds; longer ones are cut with
// a mark saying how much was left out.
inline constexpr std::size_t kMaxLoggedValue = 64;
inline constexpr std::size_t kMaxLogMessage = 1024;

// The value cut to kMaxLoggedValue bytes with the mark, for quoting in a line.
std::string LogValue(std::string_view value);

// Bytes below 0x20, the backslash, 0x7F and 0x80 to 0x9F written as \xNN, so
// that no value a client chose can start a line of its own in the log for any
// reader (0x85 ends a line in Latin-1, U+2028 holds 0x80 in UTF-8), nor pass
// for an escape.
std::string EscapeForLog(std::string_view text);

class FileLog : public LogWriter {
 public:
  // A size limit above 0 bounds the file: before a write would take it past
  // the limit, the file is rotated (Rotate(keep)) and the lines go on into a
  // new file of the same name. Nothing is dropped for size.
  explicit FileLog(std::string path, uint64_t sizeLimit = 0, int keep = kDefaultKeep)
      : path_(std::move(path)), sizeLimit_(sizeLimit), keep_(keep) {}
  static constexpr int kDefaultKeep = 4;
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Appends one whole line. Without a flush scheduler it goes to the file at
  // once; with one, the lines of one loop turn are held and go out together
  // in one write when the scheduled flush runs (or once kHeldBytes are held),
  // whole and in order. The file stays open between writes (opening it for
  // every line cost a third of a login); a file deleted while the server
  // runs is noticed and created anew. A failure prints a line on the
  // console, loses the lines of that write and tries again from the start
  // with the next one.
  void WriteLog(std::string_view message) override;
  void Flush() override;
  // Called when a line is held while none was: it arranges for Flush to run
  // before the loop turn ends. Empty: every line is written at once.
  void SetFlushScheduler(std::function<void()> schedule) { schedule_ = std::move(schedule); }
  void SetSizeLimit(uint64_t bytes, int keep = kDefaultKeep) {
    sizeLimit_ = bytes;
    keep_ = keep;
  }
  // Routine lines limited per kind and address (see LogRateLimit).
  bool Admit(LogKind kind, uint32_t address) override;
  // Writes the summaries of the windows that are over (all of them when
  // everything is true: before the last line of a run).
  void WriteSuppressed(bool everything = false);
  const std::string& path() const { return path_; }

  // Writes the held lines to the file open now, closes it, and makes the
  // next line open the path anew: after logrotate has renamed the file (its
  // postrotate sends SIGUSR2), later lines go to a new file of that name.
  // False when the held lines could not be written (they are lost, as with
  // any failed write).
  bool Reopen();
  // Rotates the files in place and reopens: path.(keep-1) -> path.keep, ...,
  // path.1 -> path.2, path -> path.1; the oldest beyond keep is removed.
  // Compressed copies (path.N.gz, as logrotate leaves them) move along with
  // the plain ones, so the two kinds of rotation keep one order. keep 0 only
  // reopens. False when the path could not be renamed (the lines go on into
  // the old file).
  bool Rotate(int keep);
  // Bytes in the file open now (what it held when opened and what this
  // process appended since), held lines not counted.
  uint64_t FileBytes() const { return fileBytes_; }

 private:
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  bool EnsureOpen();
  void CloseFile();
  bool ShiftFiles();
  bool WriteHeld();

  std::string path_;
  uint64_t sizeLimit_;
  int keep_;
  uint64_t fileBytes_ = 0;  // in the file open now
  std::string held_;        // whole lines not yet written
  std::function<void()> schedule_;
  LogRateLimit limit_;
  bool regularFile_ = false;
  int fd_ = -1;
};

}  // namespace koru
