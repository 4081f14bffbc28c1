// Admission per client address, decided at accept before any handshake or
// request is read, so that a refused connection costs next to nothing: a
// bound on the connections one address holds open at once, and a token bucket
// on how fast it may open new ones. The state per address lives only while
// the address has connections open, tokens to win back, or a recent refusal
// to keep quiet about; a table that still grows is swept of the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "address_ticket.h"

namespace koru {

struct AddressLimits {
  int32_t MaxConnections = 32;  // open at once per address; 0: no limit
  double Rate = 10;             // new connections a second per address; 0: no limit
  double Burst = 20;            // new connections at once after a quiet time
};

// Admitted, or the reason of a refusal at the door. Denied: the IP list or a
// temporary ban, which the listener decides; the TLS handshake limits and the
// memory limit are the server's, judged after the address's own.
enum class AddressVerdict : uint8_t {
  TooManyConnections,
  TooFast,
  Denied,
  HandshakesBusy,
  HandshakesTooFast,
  MemoryFull,
  Admitted
};
inline constexpr int kRefusalKinds = 6;

class AddressAdmission;
using AdmissionTicket = AddressTicket<AddressAdmission>;

class AddressAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
  // Above this many addresses the table is swept of every address with no
  // connection open, whatever its bucket and log quiet time.
  static constexpr std::size_t kMaxIdleAddresses = 65536;

  explicit AddressAdmission(AddressLimits limits) : limits_(limits) {}

  struct Decision {
    AddressVerdict Verdict = AddressVerdict::Admitted;
    AdmissionTicket Ticket;   // held for as long as the connection lives, when admitted
    bool LogRefusal = false;  // the first refusal of the address for this limit in a minute
  };
  Decision Admit(uint32_t address, Clock::time_point now);

  // A refusal the listener decided: true when it is the first of its kind
  // for the address within a minute, the one worth a log line.
  bool NoteRefusal(uint32_t address, AddressVerdict verdict, Clock::time_point now);

  std::size_t OpenConnections(uint32_t address) const;
  std::size_t TrackedAddresses() const { return addresses_.size(); }
  const AddressLimits& Limits() const { return limits_; }

 private:
  friend class AddressTicket<AddressAdmission>;
  struct PerAddress {
    std::size_t Open = 0;
    double Tokens = 0;
    Clock::time_point Refilled;
    Clock::time_point LastLogged[kRefusalKinds];  // per kind of refusal
    bool Logged[kRefusalKinds] = {};
  };
  void Released(uint32_t address);
  PerAddress& Entry(uint32_t address, Clock::time_point now);
  bool FirstRefusalInAMinute(PerAddress& entry, AddressVerdict verdict, Clock::time_point now);
  void Refill(PerAddress& entry, Clock::time_point now) const;
  bool Idle(const PerAddress& entry, Clock::time_point now) const;
  void Sweep(Clock::time_point now);

  AddressLimits limits_;
  std::unordered_map<uint32_t, PerAddress> addresses_;
  std::size_t sweepAt_ = 1024;  // the table size that triggers the next sweep
};

// The log line of a refusal: which limit, for which address.
std::string AddressRefusalText(AddressVerdict verdict, const std::string& address,
                               const AddressLimits& limits);

}  // namespace koru
