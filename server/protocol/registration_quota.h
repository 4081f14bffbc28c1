// Registrations per client address within an hour: what one address may add
// to the user database, so that churning connections can't fill the file. An
// address's count lives for its hour only; the table is swept as it doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "ole_date.h"

namespace koru {

class RegistrationQuota {
 public:
  // True (and counted) when the address has registered fewer than perHour
  // names within the hour that began with its first registration; perHour 0:
  // no limit.
  bool Take(uint32_t address, int32_t perHour, OleDate now);
  std::size_t TrackedAddresses() const { return windows_.size(); }

  struct Window {
    OleDate Start = 0;
    int32_t Count = 0;
  };
  using Windows = std::unordered_map<uint32_t, Window>;
  // The counts as they stand, and set back (a node of a cluster that joins).
  const Windows& Save() const { return windows_; }
  void Restore(Windows windows) { windows_ = std::move(windows); }

 private:
  Windows windows_;
  std::size_t sweepAt_ = 1024;
};

}  // namespace koru
