// Keeps repetitive log lines from flooding the log: each kind of routine line
// from one client address is written at most kLinesPerWindow times a window;
// the rest are counted, and one line says how many were left out when the
// window ends. The table has a fixed size and takes no memory per line;
// addresses that find no room share one entry per kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace koru {

// Routine lines that come once or more per connection. Security events
// (refused passwords, locks, kicks, bans, limits reached) have no kind: they
// are always written.
enum class LogKind : uint8_t {
  Connected,        // "Incoming user connection from ..."
  Closed,           // "Closed user connection for ..."
  LoginAsked,       // "... wants to log in as ...", "... wants to change the nickname to ..."
  LoggedIn,         // "... successfully logged in as ...", "... changed the nickname to ..."
  NicknameRefused,  // "Nickname is invalid (...)", "Nickname is already in use (...)"
};
inline constexpr std::size_t kLogKinds = 5;

class LogRateLimit {
 public:
  static constexpr uint32_t kLinesPerWindow = 10;
  static constexpr int64_t kWindowSeconds = 10;
  static constexpr std::size_t kEntries = 4096;  // a power of two

  // Summary lines go to the caller through this, one call each.
  template <typename Emit>
  bool Admit(LogKind kind, uint32_t address, int64_t now, Emit&& emit);
  // Ends the windows that are over by now (all of them when everything is
  // true), emitting their summaries and freeing their entries.
  template <typename Emit>
  void Sweep(int64_t now, bool everything, Emit&& emit);

  // "N similar lines suppressed (...)": the summary of one entry.
  static std::string SummaryText(LogKind kind, uint32_t address, uint32_t suppressed);

 private:
  struct Entry {
    int64_t windowStart = 0;
    uint32_t address = 0;
    uint32_t written = 0;
    uint32_t suppressed = 0;
    LogKind kind = LogKind::Connected;
    bool used = false;
  };
  static constexpr std::size_t kProbes = 8;
  static constexpr uint32_t kSharedAddress = 0;  // stands for "several addresses"

  Entry& Find(LogKind kind, uint32_t address, int64_t now);

  std::array<Entry, kEntries> entries_{};
  std::array<Entry, kLogKinds> shared_{};  // one per kind for addresses without an entry
};

template <typename Emit>
bool LogRateLimit::Admit(LogKind kind, uint32_t address, int64_t now, Emit&& emit) {
  Entry& entry = Find(kind, address, now);
  if (now - entry.windowStart >= kWindowSeconds) {
    if (entry.suppressed > 0) emit(SummaryText(entry.kind, entry.address, entry.suppressed));
    entry.windowStart = now;
    entry.written = 0;
    entry.suppressed = 0;
  }
  if (entry.written < kLinesPerWindow) {
    ++entry.written;
    return true;
  }
  ++entry.suppressed;
  return false;
}

template <typename Emit>
void LogRateLimit::Sweep(int64_t now, bool everything, Emit&& emit) {
  const auto end = [&](Entry& entry) {
    if (!entry.used || (!everything && now - entry.windowStart < kWindowSeconds)) return;
    if (entry.suppressed > 0) emit(SummaryText(entry.kind, entry.address, entry.suppressed));
    entry = Entry{};
  };
  for (Entry& entry : entries_) end(entry);
  for (Entry& entry : shared_) end(entry);
}

}  // namespace koru
