// The load generator's TLS mode: each client connection is an Asio ssl stream
// (OpenSSL, TLS 1.2 or newer) on the links' own loop, which the engine runs in
// place of its epoll loop. Every connection makes a full handshake (no session
// resumption), as a crowd of new clients would. With a CA file the server's
// certificate is checked, also for the server's address; without one it is
// not checked (a benchmark's throwaway certificate).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "asio_links.h"

namespace korubench {

class TlsLinks final : public AsioLinks {
 public:
  // Throws std::runtime_error when the CA file can't be used.
  TlsLinks(uint32_t address, uint16_t port, const std::string& caFile, Callbacks callbacks);
  ~TlsLinks() override;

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
  bool verify_;
  Callbacks callbacks_;
  std::unordered_map<Conn*, std::shared_ptr<Link>> links_;
};

}  // namespace korubench
