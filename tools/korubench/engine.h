// The load generator's event loop: one thread, epoll, non-blocking loopback
// connections. Scenarios own the connections and react to their events.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dialect.h"
#include "options.h"

struct ssl_st;

namespace korubench {

enum class ConnState { Idle, Connecting, Greeting, LoggingIn, Joining, Ready, Closed };

struct Conn {
  int Fd = -1;
  int Index = 0;  // the scenario's number for this client
  int Room = 0;
  ConnState State = ConnState::Idle;
  std::string In;        // the unfinished message of the last read
  std::string Out;       // bytes the socket has not taken yet
  bool Writing = false;  // EPOLLOUT is on
  bool Reading = true;   // EPOLLIN is on
  uint64_t StartedNs = 0;
  // Room text bookkeeping.
  uint32_t InFlight = 0;
  uint32_t Sequence = 0;
  bool Queued = false;
  bool Talks = true;
  bool Admitted = false;  // counted by the scenario as admitted by the server
  // Over WebSocket: the upgrade is under way; bytes read and not yet taken
  // apart (an unfinished frame); bytes at the front of Out already framed.
  bool Upgrading = false;
  std::string RawIn;
  std::size_t Framed = 0;
  // Over TLS and WSS: the connection's TLS, and its handshake under way
  // (until then State stays Connecting).
  ssl_st* Tls = nullptr;
  bool Shaking = false;
  bool TicketWait = false;  // resuming: shaken, waiting for the server's first ticket
};

class Handler {
 public:
  virtual void OnConnected(Conn& c) = 0;
  virtual void OnEvent(Conn& c, const Event& e, uint64_t nowNs) = 0;
  // The connection failed or ended: error is an errno value, 0 for an orderly end.
  virtual void OnFailed(Conn& c, int error) = 0;

 protected:
  ~Handler() = default;
};

class TlsClient;

class Engine final : private EventSink {
 public:
  // Over WebSocket, every connection speaks the protocol inside WebSocket
  // messages (binary ones of bytes, or one text message per line, as the
  // dialect says) after an upgrade to the dialect's path, on this loop like
  // TCP; over TLS, inside TLS on the same loop, checking the certificate with
  // caFile when one is given, and resuming the first session when asked.
  // Throws std::runtime_error when that can't be set up.
  Engine(const Dialect& dialect, const std::string& host, uint16_t port, Handler& handler,
         Transport via = Transport::Tcp, const std::string& caFile = "", bool resumeTls = false);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Dialect& Speaks() const { return dialect_; }

  // Starts a non-blocking connect from source address 127.0.0.(1 + serial / 20000 % 250),
  // so that more connections than one address has ports can be held. False
  // (and errno set) when the connect failed at once.
  bool Open(Conn& c, uint32_t serial, int receiveBuffer = 0);
  // Closes the socket; abortive sends a reset instead of a FIN (no TIME_WAIT).
  void Close(Conn& c, bool abortive);
  // Writes what Out holds as far as the socket takes it; the rest waits for EPOLLOUT.
  void Flush(Conn& c);
  void SetReading(Conn& c, bool on);

  // Waits for events and handles them until `done` says so or the deadline
  // passes; after each round, `afterRound` runs (also every tickUs microseconds
  // without events).
  // Returns false on the deadline.
  bool Run(uint64_t deadlineNs, const std::function<bool()>& done,
           const std::function<void(uint64_t nowNs)>& afterRound, int tickUs = 5000);

  // Handles what is ready now, without waiting.
  void Poll();

  uint64_t LastInputNs() const { return lastInputNs_; }
  uint64_t BytesIn() const { return bytesIn_; }
  // TLS handshakes finished, and of them those that resumed a session.
  uint64_t TlsHandshakes() const;
  uint64_t TlsResumed() const;

 private:
  void OnEvent(const Event& e) override;
  // Waits up to waitNs for events and handles them.
  void Round(uint64_t waitNs);
  void Update(Conn& c);
  void HandleReadable(Conn& c);
  // The connection is up (past TLS's handshake): the opening, or the upgrade request.
  void Connected(Conn& c);
  void Shake(Conn& c);
  void ReadTls(Conn& c);
  void ReadPendingTls();
  void Receive(Conn& c, std::string_view fresh);
  void ReceiveWebSocket(Conn& c, std::string_view fresh);
  // The connection is up: the upgrade request goes out.
  void StartUpgrade(Conn& c);
  // The upgrade is answered: the connection is the handler's.
  void Upgraded(Conn& c);
  void AcknowledgeAtOnce(Conn& c);
  void Fail(Conn& c, int error);

  const Dialect& dialect_;
  Handler& handler_;
  uint32_t address_ = 0;  // server, network order
  uint16_t port_ = 0;     // network order
  int epoll_ = -1;
  Conn* current_ = nullptr;
  uint64_t nowNs_ = 0;
  uint64_t lastInputNs_ = 0;
  uint64_t bytesIn_ = 0;
  std::string buffer_;
  std::vector<epoll_event> events_;
  std::unique_ptr<TlsClient> tls_;  // TLS and WSS
  // TLS connections whose plain text waits inside OpenSSL: no readiness of
  // the socket will announce it.
  std::vector<Conn*> tlsPending_;
  bool webSocket_ = false;
  std::string upgradeHost_;
  std::string scratch_;  // a text message with its '\n'
};

}  // namespace korubench
