// The load generator's WebSocket mode: each client connection is a Beast
// WebSocket stream on its own Asio loop, which the engine runs in place of its
// epoll loop. The protocol bytes a client sends go out as one binary message
// per flush; the payloads that arrive are handed back as protocol bytes.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "asio_links.h"

namespace korubench {

class WebSocketLinks final : public AsioLinks {
 public:
  // Received gets each message's payload.
  WebSocketLinks(uint32_t address, uint16_t port, Callbacks callbacks);
  ~WebSocketLinks() override;

  bool Open(Conn& c, uint32_t serial, int receiveBuffer) override;
  void Close(Conn& c, bool abortive) override;
  void Flush(Conn& c) override;
  void SetReading(Conn& c, bool on) override;
  void RunFor(std::chrono::nanoseconds wait) override;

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
