/*
 * Admits a handshake only while the total and per-address counts are under their limits and the
 * shared token bucket has a token. Begin counts it and hands out a ticket; Released, which only
 * the ticket type may call, counts it down.
 */
#include "handshake_gate.h"

#include <algorithm>

namespace koru {

HandshakeGate::Verdict HandshakeGate::Begin(uint32_t address, Clock::time_point now,
                                            HandshakeTicket& ticket) {
  if (limits_.InProgress > 0 && inProgress_ >= limits_.InProgress) return Verdict::Busy;
  const auto found = perAddress_.find(address);
  if (limits_.PerAddress > 0 && found != perAddress_.end() && found->second >= limits_.PerAddress)
    return Verdict::Busy;
  if (limits_.Rate > 0) {
    // A token bucket a second deep: the rate, with a burst of one second's worth.
    if (refilled_ != Clock::time_point{})
      tokens_ = std::min(limits_.Rate,
                         tokens_ + std::chrono::duration<double>(now - refilled_).count() * limits_.Rate);
    refilled_ = now;
    if (tokens_ < 1) return Verdict::TooFast;
    tokens_ -= 1;
  }
  ++inProgress_;
  // Without a count for the address, operator[] creates it at 0 before the increment.
  ++(found != perAddress_.end() ? found->second : perAddress_[address]);
  ticket = HandshakeTicket(this, address);
  return Verdict::Begun;
}

void HandshakeGate::Released(uint32_t address) {
  --inProgress_;
  const auto found = perAddress_.find(address);
  // Erasing at zero keeps the map to addresses with a handshake under way.
  if (found != perAddress_.end() && --found->second <= 0) perAddress_.erase(found);
}

}  // namespace koru
