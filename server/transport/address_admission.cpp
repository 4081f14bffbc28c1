/*
 * Admits or refuses incoming connections per client address. Each address has a cap on open
 * connections and a token bucket that refills at Rate tokens a second up to Burst. Entry finds or
 * creates an address's record, refills it, and sweeps the table once it reaches sweepAt_. Admit
 * spends a token, counts the connection and hands out an AdmissionTicket for the address, and
 * Released lowers the count again. Refusals of each kind reach the log at most once per interval,
 * tracked through Logged and LastLogged.
 */
#include "address_admission.h"

#include <algorithm>
#include <cmath>

namespace koru {

void AddressAdmission::Refill(PerAddress& entry, Clock::time_point now) const {
  // A Rate of 0 or less turns the bucket off, and Refilled then stays where it was.
  if (limits_.Rate <= 0) return;
  const double seconds = std::chrono::duration<double>(now - entry.Refilled).count();
  // Rate 10, Burst 20, 3 tokens and 0.5 s since the last refill: 3 + 5 = 8 tokens.
  if (seconds > 0) entry.Tokens = std::min(limits_.Burst, entry.Tokens + seconds * limits_.Rate);
  // max keeps Refilled from moving back when a caller passes an earlier time.
  entry.Refilled = std::max(entry.Refilled, now);
}

// Nothing worth keeping: no connection, a full bucket, no refusal whose
// repeats must stay out of the log.
bool AddressAdmission::Idle(const PerAddress& entry, Clock::time_point now) const {
  if (entry.Open > 0) return false;
  if (limits_.Rate > 0) {
    const double seconds = std::chrono::duration<double>(now - entry.Refilled).count();
    // Counts the tokens due by now without storing them; a bucket still below Burst must be kept.
    if (entry.Tokens + seconds * limits_.Rate < limits_.Burst) return false;
  }
  for (int i = 0; i < kRefusalKinds; ++i)
    if (entry.Logged[i] && now - entry.LastLogged[i] < kRefusalLogInterval) return false;
  return true;
}

void AddressAdmission::Sweep(Clock::time_point now) {
  std::erase_if(addresses_, [&](const auto& item) { return Idle(item.second, now); });
  // If the table is still past kMaxIdleAddresses after dropping idle entries, every address
  // without an open connection goes, with its bucket and log state.
  if (addresses_.size() > kMaxIdleAddresses)
    std::erase_if(addresses_, [](const auto& item) { return item.second.Open == 0; });
  // Amortised: the next sweep only after the table has doubled again.
  sweepAt_ = std::max<std::size_t>(1024, 2 * addresses_.size());
}

AddressAdmission::PerAddress& AddressAdmission::Entry(uint32_t address, Clock::time_point now) {
  if (addresses_.size() >= sweepAt_) Sweep(now);
  auto [it, fresh] = addresses_.try_emplace(address);
  PerAddress& entry = it->second;
  // A fresh entry starts with a full bucket.
  if (fresh) {
    entry.Tokens = limits_.Burst;
    entry.Refilled = now;
  }
  Refill(entry, now);
  return entry;
}

bool AddressAdmission::FirstRefusalInAMinute(PerAddress& entry, AddressVerdict verdict,
                                             Clock::time_point now) {
  const auto kind = static_cast<int>(verdict);
  // Each kind of refusal is logged at most once per kRefusalLogInterval per address.
  if (entry.Logged[kind] && now - entry.LastLogged[kind] < kRefusalLogInterval) return false;
  entry.Logged[kind] = true;
  entry.LastLogged[kind] = now;
  return true;
}

bool AddressAdmission::NoteRefusal(uint32_t address, AddressVerdict verdict, Clock::time_point now) {
  // Creates the entry if needed, so a refusal decided outside Admit also gets its logging state.
  return FirstRefusalInAMinute(Entry(address, now), verdict, now);
}

AddressAdmission::Decision AddressAdmission::Admit(uint32_t address, Clock::time_point now) {
  PerAddress& entry = Entry(address, now);

  Decision decision;
  // The connection cap is checked before the rate, and a refusal spends no token, so an address at
  // its cap keeps its tokens.
  if (limits_.MaxConnections > 0 && entry.Open >= static_cast<std::size_t>(limits_.MaxConnections))
    decision.Verdict = AddressVerdict::TooManyConnections;
  else if (limits_.Rate > 0 && entry.Tokens < 1)
    decision.Verdict = AddressVerdict::TooFast;

  if (decision.Verdict == AddressVerdict::Admitted) {
    if (limits_.Rate > 0) entry.Tokens -= 1;
    ++entry.Open;
    decision.Ticket = AdmissionTicket(this, address);
    return decision;
  }
  decision.LogRefusal = FirstRefusalInAMinute(entry, decision.Verdict, now);
  return decision;
}

void AddressAdmission::Released(uint32_t address) {
  const auto it = addresses_.find(address);
  // An unknown address, or a count already at 0, is left as it is, so an extra release leaves Open
  // at 0.
  if (it == addresses_.end() || it->second.Open == 0) return;
  --it->second.Open;
}

std::size_t AddressAdmission::OpenConnections(uint32_t address) const {
  const auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.Open;
}

std::string AddressRefusalText(AddressVerdict verdict, const std::string& address,
                               const AddressLimits& limits) {
  const std::string refused = "Refused connection from " + address + " - ";
  switch (verdict) {
    case AddressVerdict::TooManyConnections:
      return refused + "limit of " + std::to_string(limits.MaxConnections) +
             " connections per address reached";
    case AddressVerdict::TooFast:
      // The rate is shown cut down to a whole number.
      return refused + "connection rate limit of " + std::to_string(static_cast<int>(limits.Rate)) +
             " a second per address exceeded";
    case AddressVerdict::Denied:
      return refused + "address denied by the IP list";
    case AddressVerdict::HandshakesBusy:
      return refused + "too many TLS handshakes under way";
    case AddressVerdict::HandshakesTooFast:
      return refused + "TLS handshake rate limit of the server exceeded";
    case AddressVerdict::MemoryFull:
      return refused + "the server's memory limit is reached";
    case AddressVerdict::Admitted:
      break;
  }
  // Admitted has no refusal text; only the prefix is returned.
  return refused;
}

}  // namespace koru
