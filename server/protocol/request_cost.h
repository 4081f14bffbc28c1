// What a request costs in work units when connections are paced: requests
// whose answer or events reach every online user, or that write to the user
// database, cost more than those that reach one room or one user.
#pragma once

#include <cstdint>
#include <string_view>

namespace koru {

// Units by kind of request (a paced connection gets 1000 a second by default,
// with a burst of 2000: see the README's limits).
inline constexpr uint32_t kCostPlain = 1;           // plus one per started KiB beyond the first
inline constexpr uint32_t kCostRoomChange = 50;     // join, leave: the room list of everyone
inline constexpr uint32_t kCostBroadcast = 100;     // settings, away, hidden, colour, kick user
inline constexpr uint32_t kCostLoginOrHello = 250;  // the user list or room list of everyone
inline constexpr uint32_t kCostAccount = 250;       // a record written and flushed
inline constexpr uint32_t kCostRegistration = 500;  // a new record, and the file grows
// On top, for a change told in every room of its sender (away, colour).
inline constexpr uint32_t kCostPerRoomReached = 10;

// The cost of one message as received (code, sub, text).
uint32_t RequestCost(std::string_view message);

}  // namespace koru
