// The load generator's WebSocket mode: each client connection is a Beast
// WebSocket stream on its own Asio loop, which the engine runs in place of its
// epoll loop. The protocol bytes a client sends go out as one binary message
// per flush; the payloads that arrive are handed back as protocol bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine.h"

namespace korubench {

class WebSocketLinks {
 public:
  struct Callbacks {
    std::function<void(Conn&)> Connected;                     // the handshake finished
    std::function<void(Conn&, std::string_view)> Received;    // a message's payload
    std::function<void(Conn&, int)> Failed;                   // errno-like code, 0 for a close by the server
  };

  WebSocketLinks(uint32_t address, uint16_t port, Callbacks callbacks);
  ~WebSocketLinks();

  bool Open(Conn& c, uint32_t serial, int receiveBuffer);
  void Close(Conn& c, bool abortive);
  void Flush(Conn& c);
  void SetReading(Conn& c, bool on);
  // Runs the handlers that are ready, waiting at most `wait` for the first.
  void RunFor(std::chrono::nanoseconds wait);

 private:
  struct Link;
  void Read(const std::shared_ptr<Link>& link);
  void Write(const std::shared_ptr<Link>& link);
  void Fail(const std::shared_ptr<Link>& link, int error);

  struct Loop;
  std::unique_ptr<Loop> loop_;
  uint32_t address_;  // network order
  uint16_t port_;     // host order
  Callbacks callbacks_;
  std::unordered_map<Conn*, std::shared_ptr<Link>> links_;
};

}  // namespace korubench
