// What the server tells the admin at start: where it listens, and why a
// listener could not be opened in words, with the setting to change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asio_loop.h"

namespace koru {

// "Listening on 127.0.0.1 port 1995", or for every address
// "Listening on all IPv4 addresses (0.0.0.0) port 1995".
std::string ListeningLine(const asio::ip::tcp::endpoint& endpoint);

// The reason a listener on the port and BindTo address could not be opened,
// and the setting of the section that mends it, e.g. "port 1995 is in use; set
// [General] Port".
std::string StartFailureReason(const error_code& error, uint16_t port, const std::string& bindTo,
                               std::string_view section = "General");

// What a door that could not be opened prints, the same for every door:
// "<door> could not be started (Errorcode: N)", then "Reason: <reason> in <ini file>".
std::string DoorFailureText(std::string_view door, const error_code& error, uint16_t port,
                            const std::string& bindTo, std::string_view section, const std::string& iniPath);

}  // namespace koru
