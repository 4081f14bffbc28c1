// A TLS handshake costs the server a private-key operation and the client
// nothing it has to compute (a replayed hello does), so handshakes are bounded
// apart from connections: how many run at once, in all and per address, and
// how many may start a second across the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "address_ticket.h"

namespace koru {

struct HandshakeLimits {
  int32_t InProgress = 256;  // at once, all addresses; 0: no limit
  int32_t PerAddress = 8;    // at once from one address; 0: no limit
  double Rate = 400;         // started a second, all addresses; 0: no limit
};

class HandshakeGate;
// A handshake under way: its place is given back when the handshake ends, or
// with the connection.
using HandshakeTicket = AddressTicket<HandshakeGate>;

class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict : uint8_t { Busy, TooFast, Begun };

  explicit HandshakeGate(HandshakeLimits limits) : limits_(limits), tokens_(limits.Rate) {}
  Verdict Begin(uint32_t address, Clock::time_point now, HandshakeTicket& ticket);

  int32_t InProgress() const { return inProgress_; }
  const HandshakeLimits& Limits() const { return limits_; }

 private:
  friend class AddressTicket<HandshakeGate>;
  void Released(uint32_t address);

  HandshakeLimits limits_;
  int32_t inProgress_ = 0;
  std::unordered_map<uint32_t, int32_t> perAddress_;  // only addresses with a handshake under way
  double tokens_;
  Clock::time_point refilled_{};
};

}  // namespace koru
