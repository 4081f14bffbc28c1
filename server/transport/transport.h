// The chat listener and its connections on one Asio event loop. Every message
// handler, send and clean-up runs on the loop's thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include "asio_loop.h"
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "act_user.h"
#include "chat_door.h"
#include "connection.h"
#include "flow_control.h"
#include "message_buffer.h"
#include "server_state.h"

namespace koru {

inline constexpr std::size_t kReadChunk = 1000;                    // bytes per read
inline constexpr auto kCloseDeadline = std::chrono::seconds(2);    // for the last messages after Disconnect
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after a failed accept
// The old platform's maximum of 5 made a burst of logins wait for SYN
// retransmissions; this platform's maximum keeps mass logins flowing.
inline constexpr int kListenBacklog = SOMAXCONN;

class TServer;

class TUser final : public Connection, public std::enable_shared_from_this<TUser> {
 public:
  TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial);

  // Admission, then the read loop.
  void Start();

  void Send(const Frame& frame) override;
  void Disconnect() override;
  uint32_t PeerAddress() const override { return peer_; }
  uint64_t Serial() const override { return serial_; }
  void WaitForRecords(uint64_t ticket) override;
  // The records this connection waited for are on disk.
  void RecordsWritten();

  // Nothing left to hand to the kernel.
  bool Drained() const { return closed_ || queue_.empty(); }
  // Closes at once, dropping what is queued.
  void CloseHard();
  // Hands what is queued to the kernel (at the end of the loop turn that queued it).
  void Flush();

 private:
  // Its share of a server-wide budget: the output or the input it holds.
  class Holding : public ByteBudget::Member {
   public:
    Holding(TUser& user, void (TUser::*drop)()) : user_(user), drop_(drop) {}
    void DropForBudget() override { (user_.*drop_)(); }

   private:
    TUser& user_;
    void (TUser::*drop_)();
  };

  void ReadLoop();
  void OnReadable(const error_code& error);
  // Handles the complete messages received, as far as pacing lets it.
  void HandleInput();
  void PauseFor(RequestPacer::Clock::duration wait);
  void Resume();
  void ChargeInput();
  void DropInput();
  void EndReading();
  void ScheduleWrite();
  void WriteFailed();
  void CloseWhenFlushed();
  void CloseNow();

  TServer& listener_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::steady_timer> closeTimer_;  // made by Disconnect
  std::unique_ptr<asio::steady_timer> pauseTimer_;  // made when pacing first holds the connection
  uint32_t peer_;
  uint64_t serial_;
  std::unique_ptr<TActUser> user_;
  Holding outputHolding_{*this, &TUser::WriteFailed};
  Holding inputHolding_{*this, &TUser::DropInput};
  MessageBuffer InBuffer;
  OutputQueue queue_;  // not yet handed to the kernel
  RequestPacer pacer_;
  bool writeBlocked_ = false;  // the kernel took no more; waiting until the socket is writable
  bool writeScheduled_ = false;
  bool waitingForDisk_ = false;  // answers held and requests waiting until a record write is on disk
  bool paused_ = false;          // out of work units: neither reading nor handling until the bucket refills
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
  // Closes every connection still open, hard. The loop then has only their
  // cancelled handlers left to run.
  void CloseSessions();
  // The connection's queue goes to the kernel at the end of this loop turn,
  // with the others queued in the same turn: one post for all of them.
  void QueueFlush(std::shared_ptr<TUser> user);
  // Over a budget, the biggest holders are dropped once this turn's writes
  // have had their chance.
  void ScheduleBudgetCheck();
  ByteBudget& outputBudget() { return outputBudget_; }
  ByteBudget& inputBudget() { return inputBudget_; }
  const RequestPacer::Rate& pacing() const { return pacing_; }
  // The connection goes on once the user-database write with the ticket is on disk.
  void AwaitRecords(uint64_t ticket, std::shared_ptr<TUser> user);
  // The address and port the listening socket is bound to.
  asio::ip::tcp::endpoint LocalEndpoint() const {
    error_code ignored;
    return acceptor_.local_endpoint(ignored);
  }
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
  ByteBudget outputBudget_;
  ByteBudget inputBudget_;
  RequestPacer::Rate pacing_;
  std::vector<std::shared_ptr<TUser>> flushList_, flushing_;
  std::deque<std::pair<uint64_t, std::shared_ptr<TUser>>> diskWaiters_;  // in order of ticket
  bool flushPosted_ = false;
  bool budgetCheckPosted_ = false;
};

}  // namespace koru
