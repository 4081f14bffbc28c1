/*
 * Binds the plain TCP port, then asks the hub to admit each accepted peer at the door before a
 * TcpSession is built with a fresh serial. A refused descriptor is closed without being read. All
 * sessions share the server's single TcpPoller.
 */
#include "tcp_listener.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "chat_door.h"
#include "console_output.h"
#include "tcp_session.h"

namespace koru {

TServer::TServer(SessionHub& hub) : hub_(hub), listening_(hub.io()), poller_(hub.io()) {}

error_code TServer::Bind(uint16_t port, const std::string& bindTo) {
  return listening_.Bind(port, bindTo);
}

void TServer::Start() {
  CreateSystemRooms(hub_.state());
  listening_.StartRaw(
      [this](int fd, uint32_t peer) {
        auto ticket = hub_.AdmitAtDoor(peer, false);
        if (!ticket) {
          ::close(fd);  // unread
          return;
        }
        auto session = std::make_shared<TcpSession>(hub_, poller_, fd, peer, NewConnectionSerial());
        session->HoldTicket(std::move(*ticket));
        session->Start();
      },
      [] { PrintLine("Server has been shutdown"); });
}

void TServer::Stop() {
  listening_.Stop();
}

}  // namespace koru
