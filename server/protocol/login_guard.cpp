/*
 * Keeps failure counts in three tables: per address, per folded nickname and per address-nickname
 * pair, with all times in seconds. Failed updates all three and decides how long the answer waits
 * and whether the pair locks. Locked is asked before the password is compared, and Succeeded
 * clears only the pair. Restore puts tables back whole and resets the sweep threshold.
 */
#include "login_guard.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ansi_text.h"

namespace koru {
namespace {

constexpr double kSecondsPerDay = 86400;

// The date's day count times 86400 gives the seconds the tables store.
double Seconds(OleDate date) {
  return date * kSecondsPerDay;
}

}  // namespace

// The address in decimal, a blank, then the folded nickname, so letter case never makes a new
// pair.
std::string LoginGuard::PairKey(uint32_t address, std::string_view nickname) {
  return std::to_string(address) + ' ' + FoldName(nickname);
}

template <typename Key>
void LoginGuard::Sweep(Table<Key>& table, double now) {
  std::erase_if(table, [&](const auto& item) {
    const Count& c = item.second;
    // An entry goes only once its last failure is past the memory time and neither its lock nor
    // its held answer is still pending.
    return now - c.Last >= kFailureMemoryMinutes * 60 && now >= c.LockedUntil && now >= c.NextAnswer;
  });
}

template <typename Key>
LoginGuard::Count& LoginGuard::Entry(Table<Key>& table, const Key& key, double now) {
  Count& count = table[key];
  // Old failures restart from zero, but the times of the entry are kept.
  if (count.Failures > 0 && now - count.Last >= kFailureMemoryMinutes * 60) count.Failures = 0;
  return count;
}

double LoginGuard::HeldFor(const Count& count) {
  // Five failures are free. The sixth waits 1 s, the seventh 2 s, and the twelfth would wait 64 s
  // but is capped at 60. The cap of 16 keeps ldexp small.
  if (count.Failures <= kFreeLoginFailures) return 0;
  const int doublings = std::min(count.Failures - kFreeLoginFailures - 1, 16);
  return std::min(kLongestFailureDelay, kFirstFailureDelay * std::ldexp(1.0, doublings));
}

bool LoginGuard::Locked(uint32_t address, std::string_view nickname, OleDate now) {
  const auto it = pairs_.find(PairKey(address, nickname));
  return it != pairs_.end() && Seconds(now) < it->second.LockedUntil;
}

LoginGuard::Failure LoginGuard::Failed(uint32_t address, std::string_view nickname, OleDate when) {
  const double now = Seconds(when);
  // Sweeps run when the tables reach the threshold; afterwards it becomes twice the surviving
  // entries, but never below 1024.
  if (TrackedEntries() >= sweepAt_) {
    Sweep(addresses_, now);
    Sweep(nicknames_, now);
    Sweep(pairs_, now);
    sweepAt_ = std::max<std::size_t>(1024, 2 * TrackedEntries());
  }
  Count& byAddress = Entry(addresses_, address, now);
  Count& byNickname = Entry(nicknames_, FoldName(nickname), now);
  Count& pair = Entry(pairs_, PairKey(address, nickname), now);
  Failure failure;
  // The answers of one address, and of one nickname, go one after another:
  // parallel connections gain nothing.
  double answerAt = now;
  // If the address already has an answer due 10 s from now and its hold is 2 s, this answer waits
  // 12 s. The later of the two counts decides.
  for (Count* count : {&byAddress, &byNickname}) {
    ++count->Failures;
    count->Last = now;
    if (const double hold = HeldFor(*count); hold > 0)
      answerAt = std::max(answerAt, std::max(count->NextAnswer, now) + hold);
  }
  // Both counts that hold answers take the common time, so the next failure of either queues
  // behind this one.
  for (Count* count : {&byAddress, &byNickname})
    if (HeldFor(*count) > 0) count->NextAnswer = answerAt;
  failure.HoldSeconds = answerAt - now;

  if (now < pair.LockedUntil) return failure;  // attempts during the lock don't prolong it
  ++pair.Failures;
  pair.Last = now;
  if (pair.Failures >= kLockoutFailures) {
    pair.LockedUntil = now + kLockoutMinutes * 60;
    pair.Failures = 0;  // counted afresh once the lock ends
    failure.LockedNow = true;
  }
  return failure;
}

void LoginGuard::Restore(Counts counts) {
  addresses_ = std::move(counts.Addresses);
  nicknames_ = std::move(counts.Nicknames);
  pairs_ = std::move(counts.Pairs);
  sweepAt_ = std::max<std::size_t>(1024, 2 * TrackedEntries());
}

void LoginGuard::Succeeded(uint32_t address, std::string_view nickname) {
  // The address and nickname counts stay as they are.
  pairs_.erase(PairKey(address, nickname));
}

}  // namespace koru
