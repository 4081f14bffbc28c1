// A chat connection inside TLS: the protocol bytes as on the plain port, in a
// TLS 1.2 or 1.3 stream. Admission, bounds and pacing are the shared ones; a
// handshake that fails or does not finish in time ends only this connection.
#pragma once

#include <array>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "asio_loop.h"
#include "chat_session.h"

namespace koru {

namespace ssl = boost::asio::ssl;

inline constexpr auto kTlsHandshakeDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kTlsReadChunk = 1000;

class TlsUser final : public ChatSession {
 public:
  // The connection holds the context it was made with until it ends, however
  // often the certificate is renewed meanwhile.
  TlsUser(TServer& server, std::shared_ptr<ssl::context> context, asio::ip::tcp::socket socket, uint32_t peer,
          uint64_t serial);

  // The handshake; once it finished, admission and the read loop.
  void Start();

  bool Drained() const override { return closed_ || (queue_.empty() && !writing_); }
  void CloseHard() override;
  void Flush() override;

 private:
  std::shared_ptr<TlsUser> self() { return std::static_pointer_cast<TlsUser>(shared_from_this()); }
  void HandshakeFailed(const std::string& reason);
  void ReadMore() override;
  void AfterCleanup() override { Flush(); }
  void OnRead(const error_code& error, std::size_t size);
  void StartClose();
  void CloseNow();

  std::shared_ptr<ssl::context> context_;  // before the stream, which uses it to the end
  ssl::stream<asio::ip::tcp::socket> stream_;
  asio::steady_timer handshakeTimer_;
  std::array<char, kTlsReadChunk> chunk_;
  std::string outgoing_;  // the bytes being written, counted in the output budget
  bool open_ = false;     // the handshake finished
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;  // our close_notify is on its way
};

}  // namespace koru
