// A chat connection over WebSocket: one more kind of connection behind the
// engine's Connection interface, admitted and bounded like a TCP one. Each
// binary message from the browser carries protocol bytes as on the TCP port;
// what the engine queues within one turn of the loop goes out as one binary
// message of whole protocol messages.
#pragma once

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

inline constexpr std::size_t kMaxWebSocketMessage =
    64 * 1024;                                // larger frames and messages close the connection
inline constexpr int kMaxControlFrames = 20;  // pings and pongs a client may send ...
inline constexpr auto kControlFrameWindow = std::chrono::seconds(10);  // ... within this time
inline constexpr std::size_t kWebReadChunk = 512;

class HttpSession;
class TServer;

// The HTTP sessions of the web listener. Shared with every session, so that a
// session that outlives the listener at shutdown unregisters from a live set.
struct WebSessions {
  std::unordered_set<HttpSession*> Http;
};

class WebSocketUser final : public ChatSession {
 public:
  WebSocketUser(TServer& server, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial);

  // Answers the upgrade request; once open, admission and then the read loop.
  void Accept(const http::request<http::empty_body>& request);

  bool Drained() const override { return closed_ || (queue_.empty() && !writing_); }
  void CloseHard() override;
  void Flush() override;

 private:
  std::shared_ptr<WebSocketUser> self() {
    return std::static_pointer_cast<WebSocketUser>(shared_from_this());
  }
  void ReadMore() override;
  void AfterCleanup() override { Flush(); }
  void OnRead(const error_code& error, std::size_t size);
  void OnControlFrame(websocket::frame_type kind);
  void CloseFor(websocket::close_code code);
  void StartClose();
  void CloseNow();

  websocket::stream<asio::ip::tcp::socket> ws_;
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

}  // namespace koru
