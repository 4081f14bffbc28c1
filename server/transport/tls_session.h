// A chat connection inside TLS: the protocol bytes as on the plain port, in a
// TLS 1.2 or 1.3 stream. Admission, bounds and pacing are the shared ones; a
// handshake that fails or does not finish in time ends only this connection.
#pragma once

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "asio_loop.h"
#include "handshake_gate.h"
#include "stream_session.h"
#include "tls_footprint.h"

namespace koru {

namespace ssl = boost::asio::ssl;

inline constexpr auto kTlsHandshakeDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kTlsReadChunk = 1000;

class TlsSession final : public StreamSession<TlsSession, kTlsReadChunk> {
 public:
  // The connection holds the context it was made with until it ends, however
  // often the certificate is renewed meanwhile.
  TlsSession(SessionHub& hub, std::shared_ptr<ssl::context> context, asio::ip::tcp::socket socket,
             uint32_t peer, uint64_t serial);

  // The handshake, counted by the ticket until it ends; once it finished,
  // admission and the read loop.
  void Start(HandshakeTicket handshake);

 private:
  friend class StreamSession<TlsSession, kTlsReadChunk>;
  template <class Handler>
  void AsyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    stream_.async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  void AsyncWrite(asio::const_buffer buffer, Handler&& handler) {
    asio::async_write(stream_, buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  void AsyncGoodbye(Handler&& handler) {
    stream_.async_shutdown(std::forward<Handler>(handler));
  }
  asio::ip::tcp::socket& Socket() { return stream_.next_layer(); }
  // Once ending, reading stops: the close is ours to make.
  bool ReadsWhileEnding() const { return false; }
  bool AcceptChunk(std::size_t) { return true; }
  void InputOverflow() { Disconnect(); }
  void CloseStream(bool reset) override;
  void HandshakeFailed(const std::string& reason);

  std::shared_ptr<ssl::context> context_;  // before the stream, which uses it to the end
  ssl::stream<asio::ip::tcp::socket> stream_;
  TlsFootprint footprint_;
  asio::steady_timer handshakeTimer_;
  HandshakeTicket handshake_;
};

}  // namespace koru
