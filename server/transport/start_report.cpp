/*
 * Builds the text the server prints at start: a listening line for each door, a reason for a
 * failed bind with the setting to change, and a BindTo value resolved to a dotted IPv4 address or
 * a problem text. DoorFailureText wraps StartFailureReason; the other functions stand alone.
 */
#include "start_report.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

namespace koru {

std::string ListeningLine(const asio::ip::tcp::endpoint& endpoint, DoorKind door, bool webTls) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  std::string line = "Listening on " + address.to_string() + ":" + port;
  switch (door) {
    case DoorKind::Chat:
      return line + " (chat)";
    case DoorKind::ChatTls:
      return line + " (chat, TLS)";
    case DoorKind::Web:
      // Only Web breaks out to the URL form below; the chat doors return above.
      break;
  }
  const std::string host = address.is_unspecified() ? "127.0.0.1" : address.to_string();
  return line + " (web, " + (webTls ? "https" : "http") + "://" + host + ":" + port + "/)";
}

std::string StartFailureReason(const error_code& error, uint16_t port, const std::string& bindTo,
                               std::string_view section) {
  const std::string portText = "port " + std::to_string(port);
  const std::string set = "; set [" + std::string(section) + "] ";
  // Only system-category errors are matched by errno; any other error, and an unmatched errno,
  // falls through to its own message with both settings named.
  if (error.category() == boost::system::system_category()) {
    switch (error.value()) {
      case EADDRINUSE:
        return portText + " is in use" + set + "Port";
      case EACCES:
        return portText + " is below 1024 and needs the right to bind it (CAP_NET_BIND_SERVICE)" + set +
               "Port";
      case EADDRNOTAVAIL:
        return "address " + bindTo + " is not one of this machine's" + set + "BindTo";
      case EINVAL:
        return "BindTo=" + bindTo + " is no IPv4 address" + set + "BindTo";
      default:
        break;
    }
  }
  return error.message() + "; check [" + std::string(section) + "] Port and BindTo";
}

std::string DoorFailureText(std::string_view door, const error_code& error, uint16_t port,
                            const std::string& bindTo, std::string_view section, const std::string& iniPath) {
  return std::string(door) + " could not be started (Errorcode: " + std::to_string(error.value()) +
         ")\nReason: " + StartFailureReason(error, port, bindTo, section) + " in " + iniPath;
}

std::optional<std::string> ResolveBindTo(const std::string& bindTo, const std::string& section,
                                         std::string& problem) {
  // "*" and a dotted IPv4 address pass unchanged, without a lookup.
  if (bindTo == "*") return bindTo;
  in_addr parsed{};
  if (inet_pton(AF_INET, bindTo.c_str(), &parsed) == 1) return bindTo;
  const std::string setting = "[" + section + "] BindTo=" + bindTo;
  // An empty value fails the parse above and is caught here, so it gets its own message rather
  // than a failed lookup.
  if (bindTo.empty()) {
    problem = "[" + section + "] BindTo is empty; set it to an address such as 127.0.0.1, or * for all";
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(bindTo.c_str(), nullptr, &hints, &found);
  if (result != 0 || !found) {
    problem = setting + " is neither an IPv4 address nor a name this machine resolves (" +
              (result != 0 ? std::string(gai_strerror(result)) : std::string("no address")) +
              "); set it to an address such as 127.0.0.1, or * for all";
    return std::nullopt;
  }
  // Only the first IPv4 result is taken; the list is freed once its text is copied out.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

}  // namespace koru
