// A chat connection of the web door, over plain TCP or inside TLS. Beast
// answers the upgrade; from then on the session speaks the framing itself on
// the bare transport, as the TCP door speaks the protocol: it waits for the
// socket to become readable and reads into a chunk all connections share (an
// idle connection keeps no read buffer), and what a turn queued goes out as
// one binary message, its frame header followed by the shared frames
// themselves, gathered into one sendmsg (or, inside TLS, one record per up to
// 16 KiB). A server frame is unmasked, so every receiver is sent the very
// bytes the engine built once. Control frames (pongs, the close) are written
// by the same code, only between two messages: they can never land inside one.
#pragma once

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "asio_loop.h"
#include "chat_session.h"
#include "stream_transport.h"
#include "web_limits.h"
#include "websocket_frames.h"
#include "websocket_output.h"

namespace koru {

// Transport: SocketTransport or TlsTransport.
template <class Transport>
class WebSocketSession final : public TUser {
 public:
  using Layer = typename Transport::Layer;

  // layer: the stream the upgrade request came on (inside TLS, past its handshake).
  WebSocketSession(SessionHub& hub, Layer layer, uint32_t peer, uint64_t serial);

  // Answers the upgrade request; once open, admission and then the read loop.
  void Accept(const boost::beast::http::request<boost::beast::http::empty_body>& request);
  void Flush() override;

 private:
  struct FrameHandler;  // what the frame reader hands over
  friend struct FrameHandler;

  std::shared_ptr<WebSocketSession> self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
  }
  void Opened();
  void ReadMore() override;
  void OnReadable(const error_code& error);
  // What a wait for readiness calls when it ends: the next read.
  auto ReadyHandler();
  bool OnData(const char* data, std::size_t size);
  bool OnControl(WsOpcode kind, std::string_view payload);
  // The client closed the connection, or it broke.
  void PeerGone();
  // Ends the connection with this close code once what is queued is out.
  void CloseFor(WsClose code);
  void AfterCleanup() override { Flush(); }
  bool WriteInFlight() const override { return output_.ControlWaiting() || transport_.Owes(); }
  void CloseStream(bool reset) override;

  asio::ip::tcp::socket& Socket();

  // Only while the upgrade is answered; then the stream moves out of it.
  std::unique_ptr<boost::beast::websocket::stream<Layer>> handshake_;
  Transport transport_;
  WsFrameReader reader_;
  WsOutput output_;
  std::chrono::steady_clock::time_point controlWindowStart_;
  int controlFrames_ = 0;
  WsClose closeCode_ = WsClose::Normal;
  std::string closeEcho_;       // the code of the client's close frame, sent back in ours
  bool readWaiting_ = false;    // a wait for readiness to read is pending
  bool writeBlocked_ = false;   // the kernel took no more; waiting until the socket is writable
  bool peerClosed_ = false;     // the client's close frame, its FIN or an error was read
  bool goodbyeQueued_ = false;  // our close frame is in the output (or out)
  bool farewellSaid_ = false;   // our close frame and the stream's own goodbye are out
};

using PlainWebSocketSession = WebSocketSession<SocketTransport>;
using TlsWebSocketSession = WebSocketSession<TlsTransport>;

}  // namespace koru
