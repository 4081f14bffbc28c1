// What the server tells the admin at start: where it listens, and why a
// listener could not be opened in words, with the setting to change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asio_loop.h"

namespace koru {

// The three doors into the chat.
enum class DoorKind { Chat, ChatTls, Web };

// One form for every door: "Listening on 127.0.0.1:1995 (chat)",
// "Listening on 0.0.0.0:1996 (chat, TLS)",
// "Listening on 0.0.0.0:8080 (web, https://127.0.0.1:8080/)". The web
// address is where a browser on this machine finds the chat.
std::string ListeningLine(const asio::ip::tcp::endpoint& endpoint, DoorKind door, bool webTls = false);

// The reason a listener on the port and BindTo address could not be opened,
// and the setting of the section that mends it, e.g. "port 1995 is in use; set
// [General] Port". section names the settings' section: "General", "TLS" or "Web".
std::string StartFailureReason(const error_code& error, uint16_t port, const std::string& bindTo,
                               std::string_view section = "General");

// What a door that could not be opened prints, the same for every door:
// "<door> could not be started (Errorcode: N)", then "Reason: <reason> in <ini file>".
std::string DoorFailureText(std::string_view door, const error_code& error, uint16_t port,
                            const std::string& bindTo, std::string_view section, const std::string& iniPath);

// A BindTo value as the listeners take it: "*" (every address) or a dotted
// IPv4 address stay as they are; a name (localhost, a host name) is resolved
// to its first IPv4 address. Nothing when the name does not resolve; problem
// then says why, e.g. "[Web] BindTo=chat.invalid is neither an IPv4 address
// nor a name this machine resolves (Name or service not known)".
std::optional<std::string> ResolveBindTo(const std::string& bindTo, const std::string& section,
                                         std::string& problem);

}  // namespace koru
