// The chat listener and its connections on one Asio event loop. Every message
// handler, send and clean-up runs on the loop's thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "act_user.h"
#include "asio_loop.h"
#include "chat_door.h"
#include "chat_session.h"
#include "connection.h"
#include "engine_gate.h"
#include "flow_control.h"
#include "listening_socket.h"
#include "message_buffer.h"
#include "server_state.h"

namespace koru {

inline constexpr std::size_t kReadChunk = 1000;                  // bytes per read
inline constexpr auto kCloseDeadline = std::chrono::seconds(2);  // for the last messages after Disconnect

class TServer;

// A connection of the plain TCP port.
class TUser final : public ChatSession {
 public:
  TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial);

  // Admission, then the read loop.
  void Start();

  bool Drained() const override { return closed_ || queue_.empty(); }
  void CloseHard() override;
  void Flush() override;

 private:
  std::shared_ptr<TUser> self() { return std::static_pointer_cast<TUser>(shared_from_this()); }
  void ReadMore() override;
  void AfterCleanup() override { CloseWhenFlushed(); }
  void OnReadable(const error_code& error);
  void CloseWhenFlushed();
  void CloseNow();

  asio::ip::tcp::socket socket_;
  bool writeBlocked_ = false;  // the kernel took no more; waiting until the socket is writable
  bool finSent_ = false;       // our side shut down after the last write
  bool peerClosed_ = false;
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
  // The connection whose request (or admission, or clean-up) is being handled:
  // what others are sent meanwhile is news to them, not an answer.
  ChatSession* Handling() const { return handling_; }
  void SetHandling(ChatSession* session) { handling_ = session; }
  // When a turn's writes reach many connections (news of a login for every
  // online user, turn after turn), those that got only list news from others'
  // requests wait for one coalesced flush: a few milliseconds later, several
  // turns' frames in one call, done in slices so that reads go on meanwhile.
  void QueueFlush(std::shared_ptr<ChatSession> session);
  // Over a budget, the biggest holders are dropped once this turn's writes
  // have had their chance.
  void ScheduleBudgetCheck();
  ByteBudget& outputBudget() { return outputBudget_; }
  ByteBudget& inputBudget() { return inputBudget_; }
  const RequestPacer::Rate& pacing() const { return pacing_; }
  // The connection goes on once the user-database write with the ticket is on disk.
  void AwaitRecords(uint64_t ticket, std::shared_ptr<ChatSession> session);
  // The address and port the listening socket is bound to.
  asio::ip::tcp::endpoint LocalEndpoint() const { return listening_.LocalEndpoint(); }
  asio::io_context& io() { return io_; }
  ServerState& state() { return state_; }
  // Every open chat connection, whichever listener accepted it.
  void Register(ChatSession* session) { sessions_.insert(session); }
  void Unregister(ChatSession* session) { sessions_.erase(session); }
  // Set before the first accept: where sessions hand their messages (none: the engine itself).
  void SetGate(EngineGate* gate) { gate_ = gate; }
  EngineGate* Gate() const { return gate_; }

 private:
  asio::io_context& io_;
  ServerState& state_;
  ListeningSocket listening_;
  std::unordered_set<ChatSession*> sessions_;
  ByteBudget outputBudget_;
  ByteBudget inputBudget_;
  RequestPacer::Rate pacing_;
  void FlushTurn();
  void ArmCoalesceTimer();
  void FlushCoalesced();

  std::vector<std::shared_ptr<ChatSession>> flushList_, flushing_;
  std::vector<std::shared_ptr<ChatSession>> coalesced_, coalescedFlushing_;
  asio::steady_timer coalesceTimer_;
  std::size_t coalescedNext_ = 0;  // the next of coalescedFlushing_ to flush
  std::chrono::steady_clock::duration lastCoalescedFlush_{}, coalescedFlushTime_{};
  std::deque<std::pair<uint64_t, std::shared_ptr<ChatSession>>> diskWaiters_;  // in order of ticket
  bool flushPosted_ = false;
  bool budgetCheckPosted_ = false;
  bool coalescing_ = false;  // the timer is set or a coalesced flush under way
  ChatSession* handling_ = nullptr;
  EngineGate* gate_ = nullptr;
};

}  // namespace koru
