// A connection of the plain TCP port: the protocol's bytes straight on the
// socket, written with gathered sendmsg calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "asio_loop.h"
#include "chat_session.h"

namespace koru {

inline constexpr std::size_t kReadChunk = 1000;  // bytes per read

class TcpSession final : public TUser {
 public:
  TcpSession(SessionHub& hub, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial);

  // Admission, then the read loop.
  void Start();
  void Flush() override;

 private:
  std::shared_ptr<TcpSession> self() { return std::static_pointer_cast<TcpSession>(shared_from_this()); }
  void ReadMore() override;
  void AfterCleanup() override { CloseWhenFlushed(); }
  bool WriteInFlight() const override { return false; }  // what the kernel has not taken stays queued
  void CloseStream(bool reset) override;
  void OnReadable(const error_code& error);
  void CloseWhenFlushed();

  asio::ip::tcp::socket socket_;
  bool writeBlocked_ = false;  // the kernel took no more; waiting until the socket is writable
  bool peerClosed_ = false;    // the client's FIN (or an error) was read
};

}  // namespace koru
