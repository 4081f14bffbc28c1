/*
 * Prices a received message by its code byte, and for account messages also by its sub byte. One
 * unit is added per whole KiB of its size.
 */
#include "request_cost.h"

#include "wire.h"

namespace koru {

uint32_t RequestCost(std::string_view message) {
  // Whole KiB, rounded down: a 2500-byte broadcast costs 100 + 2 = 102, and a 1000-byte one costs
  // 100.
  const uint32_t size = static_cast<uint32_t>(message.size() / 1024);
  if (message.size() < 2) return kCostPlain;
  switch (static_cast<uint8_t>(message[0])) {
    case MsgLogin:
    case MsgHello:
      return kCostLoginOrHello + size;
    case MsgAccount:
      return (static_cast<uint8_t>(message[1]) == SubRegister ? kCostRegistration : kCostAccount) + size;
    case MsgJoinRoom:
    case MsgLeaveRoom:
      return kCostRoomChange + size;
    case MsgRoomSettings:
    case MsgAway:
    case MsgHidden:
    case MsgColour:
    case MsgKickUser:
      return kCostBroadcast + size;
    default:
      return kCostPlain + size;
  }
}

}  // namespace koru
