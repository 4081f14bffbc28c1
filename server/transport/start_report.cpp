#include "start_report.h"

#include <cerrno>

namespace koru {

std::string ListeningLine(const asio::ip::tcp::endpoint& endpoint) {
  const std::string port = " port " + std::to_string(endpoint.port());
  const asio::ip::address address = endpoint.address();
  if (address.is_unspecified()) return "Listening on all IPv4 addresses (" + address.to_string() + ")" + port;
  return "Listening on " + address.to_string() + port;
}

std::string StartFailureReason(const error_code& error, uint16_t port, const std::string& bindTo) {
  const std::string portText = "port " + std::to_string(port);
  if (error.category() == boost::system::system_category()) {
    switch (error.value()) {
      case EADDRINUSE:
        return portText + " is in use; set [General] Port";
      case EACCES:
        return portText +
               " is below 1024 and needs the right to bind it (CAP_NET_BIND_SERVICE); set [General] Port";
      case EADDRNOTAVAIL:
        return "address " + bindTo + " is not one of this machine's; set [General] BindTo";
      default:
        break;
    }
  }
  return error.message() + "; check [General] Port and BindTo";
}

}  // namespace koru
