// A chat connection over WebSocket inside TLS: one more kind of connection
// behind the engine's Connection interface, admitted and bounded like a TCP
// one (the plain WebSocket door has a session of its own,
// plain_web_session.h). Each binary message from the browser carries protocol
// bytes as on the TCP port; what the engine queues within one turn of the
// loop goes out as one binary message of whole protocol messages.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "asio_loop.h"
#include "plain_web_session.h"
#include "stream_session.h"
#include "tls_footprint.h"
#include "web_limits.h"

namespace koru {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;

// The two streams a web connection runs on: plain TCP, and TLS over TCP.
using PlainWebStream = beast::tcp_stream;
using TlsWebStream = beast::ssl_stream<beast::tcp_stream>;

// An HTTP connection of the web listener that the listener may have to close.
class WebConnection {
 public:
  virtual ~WebConnection() = default;
  virtual void Close() = 0;
};

// The HTTP sessions of the web listener. Shared with every session, so that a
// session that outlives the listener at shutdown unregisters from a live set.
struct WebSessions {
  std::unordered_set<WebConnection*> Http;
};

// NextLayer: the TLS stream that carried the upgrade request.
template <class NextLayer>
class WebSocketSession final : public StreamSession<WebSocketSession<NextLayer>, kWebReadChunk> {
  using Base = StreamSession<WebSocketSession<NextLayer>, kWebReadChunk>;

 public:
  // A TLS connection holds the context it was made with until it ends.
  WebSocketSession(SessionHub& hub, NextLayer stream, uint32_t peer, uint64_t serial,
                   std::shared_ptr<ssl::context> context = {});

  // Answers the upgrade request; once open, admission and then the read loop.
  void Accept(const http::request<http::empty_body>& request);

 private:
  friend Base;
  template <class Handler>
  void AsyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    ws_.async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  void AsyncWrite(asio::const_buffer buffer, Handler&& handler) {
    ws_.async_write(buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  void AsyncGoodbye(Handler&& handler) {
    ws_.async_close(closeCode_, std::forward<Handler>(handler));
  }
  asio::ip::tcp::socket& Socket();
  // Once ending, reading goes on so that the client's close frame is seen.
  bool ReadsWhileEnding() const { return true; }
  // The chat speaks bytes: a text message ends the connection.
  bool AcceptChunk(std::size_t size);
  void InputOverflow() { CloseFor(websocket::close_code::too_big); }
  void OnControlFrame(websocket::frame_type kind);
  void CloseFor(websocket::close_code code);
  void WatchMessage();
  void CheckMessageProgress();
  void CloseStream(bool reset) override;

  std::shared_ptr<ssl::context> context_;  // before the stream, which uses it to the end
  websocket::stream<NextLayer> ws_;
  [[no_unique_address]] std::conditional_t<std::is_same_v<NextLayer, asio::ip::tcp::socket>, std::monostate,
                                           TlsFootprint>
      footprint_;
  std::chrono::steady_clock::time_point controlWindowStart_;
  int controlFrames_ = 0;
  int messageReads_ = 0;       // reads of the message under way
  int emptyMessageReads_ = 0;  // of them, those that brought no byte
  // While a message in several reads is under way: made on the first such message.
  std::unique_ptr<asio::steady_timer> progressTimer_;
  std::chrono::steady_clock::time_point messageStarted_;
  uint64_t receivedAtCheck_ = 0;  // the socket's received bytes at the last check
  uint64_t payloadSinceCheck_ = 0;
  websocket::close_code closeCode_ = websocket::close_code::normal;
};

using TlsWebSocketSession = WebSocketSession<TlsWebStream>;

}  // namespace koru
