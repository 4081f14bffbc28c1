// How a chat connection's bytes travel once its handshakes are done: straight
// on the socket, or inside TLS on it. The sessions read, write and say goodbye
// through either the same way and wait for the socket's readiness themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "asio_loop.h"
#include "byte_sink.h"
#include "tls_asio_stream.h"
#include "tls_stream.h"

namespace koru {

enum class ReadOutcome : uint8_t {
  Data,       // got bytes
  WaitRead,   // nothing now: wait until the socket is readable
  WaitWrite,  // TLS must write before it reads on: wait until the socket is writable
  Ended,      // the peer closed the stream, or it broke
};

class SocketTransport final : public ByteSink {
 public:
  // What the WebSocket upgrade is answered on before the transport takes it.
  using Layer = asio::ip::tcp::socket;

  explicit SocketTransport(asio::io_context& io) : socket_(io) {}
  void Take(Layer&& layer) { socket_ = std::move(layer); }
  static asio::ip::tcp::socket& SocketOf(Layer& layer) { return layer; }

  asio::ip::tcp::socket& Socket() { return socket_; }
  ReadOutcome Read(char* data, std::size_t size, std::size_t& got);
  // Bytes read from the socket and not handed out yet.
  bool Buffered() const { return false; }
  Sent Send(const iovec* parts, std::size_t count, std::size_t& taken) override;
  bool Owes() const { return false; }
  // Our side's close once everything is out: the FIN.
  Sent Goodbye();

 private:
  asio::ip::tcp::socket socket_;
};

class TlsTransport final : public ByteSink {
 public:
  using Layer = TlsAsioStream;

  explicit TlsTransport(asio::io_context& io) : socket_(io) {}
  // A connection whose handshake is still to come.
  TlsTransport(asio::ip::tcp::socket socket, SSL_CTX* context);
  void Take(Layer&& layer);
  static asio::ip::tcp::socket& SocketOf(Layer& layer) { return layer.socket(); }

  asio::ip::tcp::socket& Socket() { return socket_; }
  TlsResult Handshake() { return tls_.Handshake(); }
  ReadOutcome Read(char* data, std::size_t size, std::size_t& got);
  bool Buffered() const { return tls_.Buffered(); }
  Sent Send(const iovec* parts, std::size_t count, std::size_t& taken) override;
  Sent Drain() override;
  // A record the kernel took in part waits to be written.
  bool Owes() const { return tls_.Owes(); }
  // close_notify, then the FIN.
  Sent Goodbye();
  // Why the stream failed, in words for the log.
  std::string ErrorText() const;

 private:
  asio::ip::tcp::socket socket_;
  TlsStream tls_;
};

}  // namespace koru
