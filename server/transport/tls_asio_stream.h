// A TlsStream as an Asio stream, for what Beast does over TLS: the HTTPS
// requests and the WebSocket upgrade of the web door. Each operation calls
// OpenSSL at once and waits for the socket's readiness only when OpenSSL says
// so. Like Beast's TCP stream it has a deadline for the operations to come:
// once passed, the socket is closed and they end with beast::error::timeout.
// After the upgrade the WebSocket session takes the socket and the TLS stream.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "asio_loop.h"
#include "tls_stream.h"

namespace koru {

class TlsAsioStream {
 public:
  using executor_type = asio::any_io_executor;

  TlsAsioStream(asio::ip::tcp::socket socket, SSL_CTX* context);

  executor_type get_executor() { return core_->socket.get_executor(); }
  asio::ip::tcp::socket& socket() { return core_->socket; }
  TlsStream& tls() { return core_->tls; }

  // The deadline for the operations to come (beast::tcp_stream's words).
  void expires_after(std::chrono::steady_clock::duration wait);
  void expires_never();
  void close();

  // handler(error_code): the server's side of the handshake.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    Run(
        core_, [](Core& core, std::size_t&) { return core.tls.Handshake(); },
        [handler = std::forward<Handler>(handler)](const error_code& error, std::size_t) mutable {
          handler(error);
        });
  }

  // handler(error_code): our close_notify is out.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    Run(
        core_, [](Core& core, std::size_t&) { return core.tls.Shutdown(); },
        [handler = std::forward<Handler>(handler)](const error_code& error, std::size_t) mutable {
          handler(error);
        });
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    Run(
        core_,
        [into](Core& core, std::size_t& size) {
          if (into.size() == 0) return TlsResult::Done;
          return core.tls.Read(static_cast<char*>(into.data()), into.size(), size);
        },
        std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    constexpr std::size_t kMaxParts = 16;
    Parts parts;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && parts.count < kMaxParts; ++it) {
      const asio::const_buffer piece = *it;
      if (piece.size() == 0) continue;
      parts.items[parts.count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
    }
    Run(
        core_,
        [parts](Core& core, std::size_t& size) {
          if (parts.count == 0) return TlsResult::Done;
          const TlsResult sent = core.tls.Send(parts.items, parts.count, size);
          // Taken is taken: what the kernel did not take is the stream's to write.
          return sent == TlsResult::WantWrite && size > 0 ? TlsResult::Done : sent;
        },
        std::forward<Handler>(handler));
  }

 private:
  struct Core {
    Core(asio::ip::tcp::socket s, SSL_CTX* context)
        : socket(std::move(s)), tls(context, socket.native_handle()), timer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    TlsStream tls;
    asio::steady_timer timer;
    bool expired = false;
  };
  struct Parts {
    iovec items[16];
    std::size_t count = 0;
  };

  static error_code ErrorOf(const Core& core, TlsResult result) {
    if (result == TlsResult::Closed) return asio::error::eof;
    return core.tls.Error() ? core.tls.Error() : error_code(asio::error::connection_reset);
  }

  // Calls step until it is done or fails, waiting for readiness in between;
  // the handler always runs later, never inside the call that started it.
  template <class Step, class Handler>
  static void Run(std::shared_ptr<Core> core, Step step, Handler handler) {
    const auto finish = [&](const error_code& error, std::size_t size) {
      asio::post(core->socket.get_executor(),
                 [handler = std::move(handler), error, size]() mutable { handler(error, size); });
    };
    if (core->expired) return finish(boost::beast::error::timeout, 0);
    std::size_t size = 0;
    const TlsResult result = step(*core, size);
    if (result == TlsResult::Done) return finish({}, size);
    if (result != TlsResult::WantRead && result != TlsResult::WantWrite)
      return finish(ErrorOf(*core, result), 0);
    Core& waiting = *core;
    waiting.socket.async_wait(
        result == TlsResult::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [core = std::move(core), step = std::move(step),
         handler = std::move(handler)](const error_code& error) mutable {
          if (core->expired) return handler(boost::beast::error::timeout, 0);
          if (error) return handler(error, 0);
          Run(std::move(core), std::move(step), std::move(handler));
        });
  }

  std::shared_ptr<Core> core_;
};

// What Beast's WebSocket stream calls to end the stream under it: the socket
// is closed (the chat's own goodbye is the session's).
void teardown(boost::beast::role_type role, TlsAsioStream& stream, error_code& error);
template <class Handler>
void async_teardown(boost::beast::role_type, TlsAsioStream& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(),
             [handler = std::forward<Handler>(handler)]() mutable { handler(error_code{}); });
}
// What Beast calls when a deadline of its own passes.
void beast_close_socket(TlsAsioStream& stream);

}  // namespace koru
