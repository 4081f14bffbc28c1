#include "start_report.h"

#include <cerrno>

namespace koru {

std::string ListeningLine(const asio::ip::tcp::endpoint& endpoint) {
  const std::string port = " port " + std::to_string(endpoint.port());
  const asio::ip::address address = endpoint.address();
  if (address.is_unspecified()) return "Listening on all IPv4 addresses (" + address.to_string() + ")" + port;
  return "Listening on " + address.to_string() + port;
}

std::string StartFailureReason(const error_code& error, uint16_t port, const std::string& bindTo,
                               std::string_view section) {
  const std::string portText = "port " + std::to_string(port);
  const std::string set = "; set [" + std::string(section) + "] ";
  if (error.category() == boost::system::system_category()) {
    switch (error.value()) {
      case EADDRINUSE:
        return portText + " is in use" + set + "Port";
      case EACCES:
        return portText + " is below 1024 and needs the right to bind it (CAP_NET_BIND_SERVICE)" + set +
               "Port";
      case EADDRNOTAVAIL:
        return "address " + bindTo + " is not one of this machine's" + set + "BindTo";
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

}  // namespace koru
