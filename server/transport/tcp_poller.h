// The plain TCP port's sockets, watched by an epoll set of their own that the
// loop watches as one descriptor. A connection then costs the loop no entry of
// its own, no pending operation and no system call beyond its accept, one
// registration and its close: the kernel takes a closed socket out of the set.
// Readiness is edge-triggered: a connection reads until a read comes back
// short and writes until the kernel takes less, and is then told again.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "asio_loop.h"

namespace koru {

class TcpPoller {
 public:
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // The socket became readable or writable, or failed (epoll's event bits).
    virtual void Ready(uint32_t events) = 0;
  };

  explicit TcpPoller(asio::io_context& io);
  TcpPoller(const TcpPoller&) = delete;
  TcpPoller& operator=(const TcpPoller&) = delete;
  ~TcpPoller();

  // Watches the socket for as long as it is open; the watcher is kept alive
  // until then. False when the kernel refuses (the caller closes the socket).
  bool Watch(int fd, std::shared_ptr<Watcher> watcher);
  // Closes the socket; its watcher is let go once the current handler is over.
  void Close(int fd);

 private:
  void Arm();
  void Drain();

  asio::io_context& io_;
  asio::posix::stream_descriptor set_;              // the epoll set, as the loop watches it
  std::vector<std::shared_ptr<Watcher>> watchers_;  // by descriptor
  std::vector<std::shared_ptr<Watcher>> released_;  // closed in this turn
  std::size_t watched_ = 0;
  bool armed_ = false;  // a wait for the set is pending
  bool releasePosted_ = false;
};

}  // namespace koru
