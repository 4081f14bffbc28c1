// A chat connection over WebSocket, plain or inside TLS: one more kind of
// connection behind the engine's Connection interface, admitted and bounded
// like a TCP one. Each
// binary message from the browser carries protocol bytes as on the TCP port;
// what the engine queues within one turn of the loop goes out as one binary
// message of whole protocol messages.
#pragma once

#include <array>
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
#include <unordered_set>
#include <vector>

#include "asio_loop.h"
#include "chat_session.h"

namespace koru {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;

// The two streams a web connection runs on: plain TCP, and TLS over TCP.
using PlainWebStream = beast::tcp_stream;
using TlsWebStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr std::size_t kMaxWebSocketMessage =
    64 * 1024;                                // larger frames and messages close the connection
inline constexpr int kMaxControlFrames = 20;  // pings and pongs a client may send ...
inline constexpr auto kControlFrameWindow = std::chrono::seconds(10);  // ... within this time
inline constexpr std::size_t kWebReadChunk = 512;

class TServer;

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

// NextLayer: a TCP socket, or the TLS stream that carried the upgrade request.
template <class NextLayer>
class WebSocketUser final : public ChatSession {
 public:
  // A TLS connection holds the context it was made with until it ends.
  WebSocketUser(TServer& server, NextLayer stream, uint32_t peer, uint64_t serial,
                std::shared_ptr<ssl::context> context = {});

  // Answers the upgrade request; once open, admission and then the read loop.
  void Accept(const http::request<http::empty_body>& request);

  bool Drained() const override { return closed_ || (queue_.empty() && !writing_); }
  void CloseHard() override;
  void Flush() override;

 private:
  std::shared_ptr<WebSocketUser> self() {
    return std::static_pointer_cast<WebSocketUser>(shared_from_this());
  }
  asio::ip::tcp::socket& Socket();
  void ReadMore() override;
  void AfterCleanup() override { Flush(); }
  void OnRead(const error_code& error, std::size_t size);
  void OnControlFrame(websocket::frame_type kind);
  void CloseFor(websocket::close_code code);
  void StartClose();
  void CloseNow();

  std::shared_ptr<ssl::context> context_;  // before the stream, which uses it to the end
  websocket::stream<NextLayer> ws_;
  std::array<char, kWebReadChunk> chunk_;
  std::string outgoing_;  // the message being written, counted in the output budget
  std::chrono::steady_clock::time_point controlWindowStart_;
  int controlFrames_ = 0;
  websocket::close_code closeCode_ = websocket::close_code::normal;
  bool open_ = false;  // the handshake finished
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;  // our close frame is on its way
};

using PlainWebSocketUser = WebSocketUser<asio::ip::tcp::socket>;
using TlsWebSocketUser = WebSocketUser<TlsWebStream>;

}  // namespace koru
