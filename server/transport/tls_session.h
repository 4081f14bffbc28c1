// A chat connection inside TLS: the protocol bytes as on the plain port, in a
// TLS 1.2 or 1.3 stream. Admission, bounds and pacing are the shared ones; a
// handshake that fails or does not finish in time ends only this connection.
// OpenSSL works on the socket itself, driven by the loop's readiness waits as
// the TCP door is: reads go into a chunk all connections share, and what one
// turn queued is encrypted as one record per up to 16 KiB.
#pragma once

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "asio_loop.h"
#include "chat_session.h"
#include "handshake_gate.h"
#include "stream_transport.h"

namespace koru {

namespace ssl = boost::asio::ssl;

inline constexpr auto kTlsHandshakeDeadline = std::chrono::seconds(10);

class TlsSession final : public TUser {
 public:
  // The connection holds the context it was made with until it ends, however
  // often the certificate is renewed meanwhile.
  TlsSession(SessionHub& hub, std::shared_ptr<ssl::context> context, asio::ip::tcp::socket socket,
             uint32_t peer, uint64_t serial);

  // The handshake, counted by the ticket until it ends; once it finished,
  // admission and the read loop.
  void Start(HandshakeTicket handshake);
  void Flush() override;

 private:
  std::shared_ptr<TlsSession> self() { return std::static_pointer_cast<TlsSession>(shared_from_this()); }
  void Shake();
  void HandshakeFailed(const std::string& reason);
  void ReadMore() override;
  void OnReadable(const error_code& error);
  // What a wait for readiness calls when it ends: the next read.
  auto ReadyHandler();
  void AfterCleanup() override { Flush(); }
  bool WriteInFlight() const override { return transport_.Owes(); }
  void CloseStream(bool reset) override;
  // After the clean-up, once the last byte is out: close_notify and our FIN,
  // and the close when the client's end has come too.
  void CloseWhenFlushed();

  std::shared_ptr<ssl::context> context_;
  TlsTransport transport_;
  std::unique_ptr<asio::steady_timer> handshakeTimer_;  // only while the handshake runs
  HandshakeTicket handshake_;
  bool readWaiting_ = false;   // a wait for readiness to read is pending
  bool writeBlocked_ = false;  // the kernel took no more; waiting until the socket is writable
  bool peerClosed_ = false;    // the client's close_notify, its FIN or an error was read
  bool farewellSaid_ = false;  // close_notify and our FIN are out
};

}  // namespace koru
