// Online password guessing made slow: failed logins are counted per client
// address and per nickname. After a few failures each further wrong answer is
// held back for a doubling time, one after another per address and per
// nickname however many connections ask at once, and a burst of failures from
// one address on one nickname locks that pair out for some minutes. A right
// password is never held back unless its pair is locked; a user elsewhere is
// never locked out by someone else's guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ole_date.h"

namespace koru {

inline constexpr int kFreeLoginFailures = 5;         // failures answered at once
inline constexpr double kFirstFailureDelay = 1;      // seconds, then doubled for each failure
inline constexpr double kLongestFailureDelay = 60;   // seconds
inline constexpr int kLockoutFailures = 10;          // on one pair within the memory time ...
inline constexpr double kLockoutMinutes = 15;        // ... lock it for this long
inline constexpr double kFailureMemoryMinutes = 15;  // failures older than this are forgotten

class LoginGuard {
 public:
  // Before the password is compared: the pair is locked out, and the attempt
  // is to be answered as a wrong password whatever it was.
  bool Locked(uint32_t address, std::string_view nickname, OleDate now);
  struct Failure {
    double HoldSeconds = 0;  // how long the wrong-password answer is held back
    bool LockedNow = false;  // this failure locked the pair: worth one log line
  };
  // A wrong password (or an attempt on a locked pair).
  Failure Failed(uint32_t address, std::string_view nickname, OleDate now);
  // A right password: the pair's failures are forgiven, the address's and
  // the nickname's count on.
  void Succeeded(uint32_t address, std::string_view nickname);

  std::size_t TrackedEntries() const { return addresses_.size() + nicknames_.size() + pairs_.size(); }

  struct Count {
    int Failures = 0;
    double Last = 0;        // seconds: the last failure
    double NextAnswer = 0;  // seconds: the earliest a held answer may go
    double LockedUntil = 0;
  };
  template <typename Key>
  using Table = std::unordered_map<Key, Count>;
  // The counts as they stand, and set back: a node of a cluster hands them
  // to a node that joins, so that both answer the next attempt alike.
  struct Counts {
    Table<uint32_t> Addresses;
    Table<std::string> Nicknames;
    Table<std::string> Pairs;
  };
  Counts Save() const { return {addresses_, nicknames_, pairs_}; }
  void Restore(Counts counts);

 private:
  // Failures forgotten after the memory time; tables swept as they double.
  template <typename Key>
  Count& Entry(Table<Key>& table, const Key& key, double now);
  template <typename Key>
  void Sweep(Table<Key>& table, double now);
  static double HeldFor(const Count& count);
  static std::string PairKey(uint32_t address, std::string_view nickname);

  Table<uint32_t> addresses_;
  Table<std::string> nicknames_;
  Table<std::string> pairs_;
  std::size_t sweepAt_ = 1024;
};

}  // namespace koru
