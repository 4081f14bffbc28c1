// A chat connection over WebSocket: one more kind of connection behind the
// engine's Connection interface, admitted and bounded like a TCP one. Each
// binary message from the browser carries protocol bytes as on the TCP port;
// what the engine queues within one turn of the loop goes out as one binary
// message of whole protocol messages.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "act_user.h"
#include "asio_loop.h"
#include "connection.h"
#include "message_buffer.h"
#include "server_state.h"

namespace koru {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr std::size_t kMaxWebSocketMessage = 64 * 1024;  // larger frames and messages close the connection
inline constexpr int kMaxControlFrames = 20;                    // pings and pongs a client may send ...
inline constexpr auto kControlFrameWindow = std::chrono::seconds(10);  // ... within this time
inline constexpr std::size_t kWebReadChunk = 512;

class WebSocketUser;
class HttpSession;

// The live sessions of the web listener. Shared with every session, so that a
// session that outlives the listener at shutdown unregisters from a live set.
struct WebSessions {
  std::unordered_set<HttpSession*> Http;
  std::unordered_set<WebSocketUser*> Chat;
};

class WebSocketUser final : public Connection, public std::enable_shared_from_this<WebSocketUser> {
 public:
  WebSocketUser(asio::io_context& io, ServerState& state, std::shared_ptr<WebSessions> sessions,
                asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial);
  ~WebSocketUser() override;

  // Answers the upgrade request; once open, admission and then the read loop.
  void Accept(const http::request<http::empty_body>& request);

  void Send(const Frame& frame) override;
  void Disconnect() override;
  uint32_t PeerAddress() const override { return peer_; }
  uint64_t Serial() const override { return serial_; }

  bool Drained() const { return closed_ || (queue_.empty() && !writing_); }
  // Closes at once (the listener stops before the handshake finished).
  void CloseHard();

 private:
  void ReadLoop();
  void OnRead(const error_code& error, std::size_t size);
  void OnControlFrame(websocket::frame_type kind);
  void CloseFor(websocket::close_code code);
  void EndReading();
  void ScheduleWrite();
  void Flush();
  void StartClose();
  void WriteFailed();
  void CloseNow();

  asio::io_context& io_;
  ServerState& state_;
  std::shared_ptr<WebSessions> sessions_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  std::unique_ptr<asio::steady_timer> closeTimer_;  // made by Disconnect
  uint32_t peer_;
  uint64_t serial_;
  std::unique_ptr<TActUser> user_;
  MessageBuffer InBuffer;
  std::array<char, kWebReadChunk> chunk_;
  std::vector<Frame> queue_;  // not yet handed to the stream
  std::size_t queuedBytes_ = 0;
  std::string outgoing_;      // the message being written
  std::chrono::steady_clock::time_point controlWindowStart_;
  int controlFrames_ = 0;
  websocket::close_code closeCode_ = websocket::close_code::normal;
  bool open_ = false;         // the handshake finished
  bool writing_ = false;
  bool writeScheduled_ = false;
  bool terminated_ = false;   // reading stopped; sends are dropped
  bool readEnded_ = false;    // clean-up done
  bool closing_ = false;      // our close frame is on its way
  bool closed_ = false;
};

}  // namespace koru
