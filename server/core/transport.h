// The chat listener and its connections on one Asio event loop. Every message
// handler, send and clean-up runs on the loop's thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include "asio_loop.h"
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "act_user.h"
#include "chat_door.h"
#include "connection.h"
#include "message_buffer.h"
#include "server_state.h"

namespace koru {

inline constexpr std::size_t kReadChunk = 1000;                    // bytes per read
inline constexpr std::size_t kMaxOutputQueue = 1 << 20;            // bytes waiting behind a write the client does not take
inline constexpr std::size_t kMaxOutputHeld = 16 << 20;            // all bytes held for one connection
inline constexpr auto kCloseDeadline = std::chrono::seconds(2);    // for the last messages after Disconnect
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after a failed accept
// The old platform's maximum of 5 made a burst of logins wait for SYN
// retransmissions; this platform's maximum keeps mass logins flowing.
inline constexpr int kListenBacklog = SOMAXCONN;

class TServer;

// Frames waiting for one connection, oldest first. An idle connection's queue
// holds no memory at all.
class FrameQueue {
 public:
  using const_iterator = std::vector<Frame>::const_iterator;
  bool empty() const { return head_ == frames_.size(); }
  const Frame& front() const { return frames_[head_]; }
  const_iterator begin() const { return frames_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return frames_.end(); }
  void push_back(const Frame& frame) { frames_.push_back(frame); }
  void pop_front();
  void clear();

 private:
  std::vector<Frame> frames_;
  std::size_t head_ = 0;
};

class TUser final : public Connection, public std::enable_shared_from_this<TUser> {
 public:
  TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial);
  ~TUser() override;

  // Admission, then the read loop.
  void Start();

  void Send(const Frame& frame) override;
  void Disconnect() override;
  uint32_t PeerAddress() const override { return peer_; }
  uint64_t Serial() const override { return serial_; }

  // Nothing left to hand to the kernel.
  bool Drained() const { return closed_ || queue_.empty(); }

 private:
  void ReadLoop();
  void OnReadable(const error_code& error);
  void EndReading();
  void ScheduleWrite();
  void Flush();
  void WriteFailed();
  void CloseWhenFlushed();
  void CloseNow();
  void CloseHard();

  TServer& listener_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::steady_timer> closeTimer_;  // made by Disconnect
  uint32_t peer_;
  uint64_t serial_;
  std::unique_ptr<TActUser> user_;
  MessageBuffer InBuffer;
  FrameQueue queue_;              // not yet handed to the kernel
  std::size_t headSent_ = 0;      // bytes of queue_.front() already sent
  std::size_t heldBytes_ = 0;     // unsent bytes in queue_
  bool writeBlocked_ = false;  // the kernel took no more; waiting until the socket is writable
  bool writeScheduled_ = false;
  bool terminated_ = false;   // reading stopped; sends are dropped
  bool readEnded_ = false;    // clean-up done
  bool finSent_ = false;      // our side shut down after the last write
  bool peerClosed_ = false;
  bool closed_ = false;
};

class TServer {
 public:
  TServer(asio::io_context& io, ServerState& state);

  // Creates, binds and opens the listening socket; the error is that of the
  // failing socket, bind or listen call.
  error_code Listen(uint16_t port, const std::string& bindTo);
  // Creates the system rooms, then accepts connections.
  void Start();
  // Closes the listening socket; the accept loop ends by itself.
  void Stop();

  bool AllDrained() const;
  asio::io_context& io() { return io_; }
  ServerState& state() { return state_; }
  void Register(TUser* user) { sessions_.insert(user); }
  void Unregister(TUser* user) { sessions_.erase(user); }

 private:
  void WaitForConnections();
  void AcceptReady();

  asio::io_context& io_;
  ServerState& state_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pauseTimer_;
  bool stopped_ = false;
  std::unordered_set<TUser*> sessions_;
};

}  // namespace koru
