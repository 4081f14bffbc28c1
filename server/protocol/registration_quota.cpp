/*
 * Counts registrations per address in hour-long windows. Take restarts an expired window, refuses
 * once the count reaches perHour, and sweeps out expired windows when the table reaches sweepAt_.
 */
#include "registration_quota.h"

#include <algorithm>

namespace koru {
namespace {

constexpr double kOleHour = 1.0 / 24;

}  // namespace

bool RegistrationQuota::Take(uint32_t address, int32_t perHour, OleDate now) {
  if (perHour <= 0) return true;
  if (windows_.size() >= sweepAt_) {
    std::erase_if(windows_, [&](const auto& item) { return now - item.second.Start >= kOleHour; });
    sweepAt_ = std::max<std::size_t>(1024, 2 * windows_.size());
  }
  Window& window = windows_[address];
  // A new entry has Count 0 and Start 0, so its hour starts now.
  if (window.Count == 0 || now - window.Start >= kOleHour) window = {now, 0};
  if (window.Count >= perHour) return false;
  ++window.Count;
  return true;
}

}  // namespace koru
