// The web listener: HTTP/1.1 on a port of its own, serving the web client's
// files and upgrading /chat to a WebSocket chat connection. It runs on the same
// event loop as the TCP listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "asio_loop.h"
#include "listening_socket.h"
#include "server_state.h"
#include "web_session.h"

namespace koru {

inline constexpr auto kWebHandshakeDeadline = std::chrono::seconds(10);  // from accept to an open WebSocket
inline constexpr auto kHttpIdle = std::chrono::seconds(10);  // for each further request on a kept-alive connection
inline constexpr std::size_t kMaxRequestHeader = 8 * 1024;
inline constexpr std::string_view kChatPath = "/chat";

// The address the chat sees for a web client: its own, or the last hop of
// X-Forwarded-For when it came through the trusted proxy.
uint32_t WebClientAddress(uint32_t peer, const std::string& trustedProxy,
                          const http::request<http::empty_body>& request);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(TServer& chat, std::shared_ptr<WebSessions> sessions, asio::ip::tcp::socket socket, uint32_t peer);
  ~HttpSession();
  void Start();
  void Close();

 private:
  void ReadRequest();
  void OnRequest(const error_code& error);
  void Upgrade(const http::request<http::empty_body>& request);
  template <class Response>
  void Reply(std::shared_ptr<Response> response);
  void Refuse(http::status status, std::string_view text, bool keepAlive);

  TServer& chat_;
  std::shared_ptr<WebSessions> sessions_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  uint32_t peer_;
};

class WebListener {
 public:
  // Chat connections join the chat listener's budgets and set of sessions.
  explicit WebListener(TServer& chat);
  ~WebListener();

  error_code Listen(uint16_t port, const std::string& bindTo);
  void Start();
  // Closes the listening socket and the connections that are not chatting yet.
  void Stop();
  uint16_t Port() const { return listening_.LocalEndpoint().port(); }

 private:
  TServer& chat_;
  ListeningSocket listening_;
  std::shared_ptr<WebSessions> sessions_;
};

// Starts the web listener when [Web] Port (or the command line's port, when
// given) is above 0 and prints its address; nothing when it is off. Prints the
// error and returns false when the port can't be opened.
bool StartWebListener(TServer& chat, std::optional<int> portOverride,
                      std::unique_ptr<WebListener>& listener);

}  // namespace koru
