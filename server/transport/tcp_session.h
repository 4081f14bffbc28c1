// A connection of the plain TCP port: the protocol's bytes straight on the
// socket, read into a chunk all connections share and written with gathered
// sendmsg calls, the socket watched by the port's own epoll set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "chat_session.h"
#include "tcp_poller.h"

namespace koru {

inline constexpr std::size_t kReadChunk = 1000;  // bytes per read

class TcpSession final : public TUser, public TcpPoller::Watcher {
 public:
  // fd: a connected, non-blocking socket, which the session owns from here on.
  TcpSession(SessionHub& hub, TcpPoller& poller, int fd, uint32_t peer, uint64_t serial);

  // Watching, admission, then the read loop.
  void Start();
  void Flush() override;
  void Ready(uint32_t events) override;

 private:
  std::shared_ptr<TcpSession> self() { return std::static_pointer_cast<TcpSession>(shared_from_this()); }
  void ReadMore() override;
  void AfterCleanup() override { CloseWhenFlushed(); }
  bool WriteInFlight() const override { return false; }  // what the kernel has not taken stays queued
  void CloseStream(bool reset) override;
  void OnReadable();
  void CloseWhenFlushed();

  TcpPoller& poller_;
  int fd_;
  bool readable_ = false;      // the kernel said so, and no read since came back short
  bool writeBlocked_ = false;  // the kernel took no more; waiting until the socket is writable
  bool peerClosed_ = false;    // the client's FIN (or an error) was read
  bool broken_ = false;        // a read or write failed: the connection is reset already
  bool hungUp_ = false;        // the kernel reported the client's close: read until it is seen
};

}  // namespace koru
