#include "log_rate_limit.h"

#include <cstdio>

namespace koru {

namespace {

const char* KindText(LogKind kind) {
  switch (kind) {
    case LogKind::Connected:
      return "incoming user connections";
    case LogKind::Closed:
      return "closed user connections";
    case LogKind::LoginAsked:
      return "login requests";
    case LogKind::LoggedIn:
      return "logins";
    case LogKind::NicknameRefused:
      return "invalid or used nicknames";
  }
  return "lines";
}

std::string Dotted(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

}  // namespace

std::string LogRateLimit::SummaryText(LogKind kind, uint32_t address, uint32_t suppressed) {
  return std::to_string(suppressed) + " similar lines suppressed (" + KindText(kind) + " from " +
         (address == kSharedAddress ? std::string("several addresses") : Dotted(address)) + " within " +
         std::to_string(kWindowSeconds) + " seconds)";
}

// Open addressing over a few slots: the entry of this kind and address, else
// a free one or one whose window is over and left nothing to report, else the
// kind's shared entry. A window still counting is never taken over.
LogRateLimit::Entry& LogRateLimit::Find(LogKind kind, uint32_t address, int64_t now) {
  const uint32_t hash = (address * 2654435761u) ^ (static_cast<uint32_t>(kind) * 40503u);
  Entry* reusable = nullptr;
  for (std::size_t probe = 0; probe < kProbes; ++probe) {
    Entry& entry = entries_[(hash + probe) & (kEntries - 1)];
    if (entry.used && entry.kind == kind && entry.address == address) return entry;
    if (reusable) continue;
    if (!entry.used || (entry.suppressed == 0 && now - entry.windowStart >= kWindowSeconds))
      reusable = &entry;
  }
  if (reusable && address != kSharedAddress) {
    *reusable = Entry{now - kWindowSeconds, address, 0, 0, kind, true};
    return *reusable;
  }
  Entry& shared = shared_[static_cast<std::size_t>(kind)];
  if (!shared.used) shared = Entry{now - kWindowSeconds, kSharedAddress, 0, 0, kind, true};
  return shared;
}

}  // namespace koru
