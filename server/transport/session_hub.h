// What every chat connection of the server shares, whichever door it came in
// by: the set of open connections, the server-wide byte budgets and pacing
// rate, the flush of what a loop turn queued, the coalesced flush of list
// news, the wait for user-database writes, and the close of connections
// marked during a turn. All of it runs on the loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "address_admission.h"
#include "asio_loop.h"
#include "engine_gate.h"
#include "flow_control.h"
#include "handshake_gate.h"
#include "list_news.h"
#include "server_state.h"

namespace koru {

class TUser;

class SessionHub final : public Broadcaster {
 public:
  SessionHub(asio::io_context& io, ServerState& state);
  ~SessionHub() override;
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  asio::io_context& io() { return io_; }
  ServerState& state() { return state_; }

  // Every open chat connection, whichever listener accepted it: a list
  // through the connections themselves, which costs no memory of its own.
  void Register(TUser* session);
  void Unregister(TUser* session);

  // A connection just accepted, before any handshake or request is read: its
  // ticket, or nothing when its address is over its limits or, where
  // checkAccess, denied by the IP list (the plain chat port leaves it to the
  // engine, which tells the client why, as it does for bans on every door). The refused socket is
  // simply closed; the refusal is logged once a minute per address and kind.
  // A TLS door passes a handshake ticket to fill: the handshake then counts
  // against the server's handshake limits until the ticket goes. Above the
  // memory limit every door refuses.
  std::optional<AdmissionTicket> AdmitAtDoor(uint32_t peer, bool checkAccess,
                                             HandshakeTicket* handshake = nullptr);
  // What connections hold that grows with them: TLS state, and the output and
  // input the budgets count.
  std::size_t MemoryInUse() const;
  AddressAdmission& addressAdmission() { return admission_; }

  // Once the shutdown has begun nothing is admitted: a handshake that
  // finishes during the drain closes its connection instead.
  void StopAdmitting() { admitting_ = false; }
  bool Admitting() const { return admitting_; }
  // Closes at once every connection whose TLS or WebSocket handshake is still
  // under way: they were never greeted and get no farewell.
  void CloseHandshakes();
  bool AllDrained() const;
  // Closes every connection still open, hard and without its clean-up: at the
  // very end, when nobody is left to be told. The loop then has only their
  // cancelled handlers left to run.
  void CloseSessions();

  // Set before the first accept: where sessions hand their admission,
  // messages and end (none: the engine itself).
  void SetGate(EngineGate* gate) { gate_ = gate; }
  EngineGate* Gate() const { return gate_; }

  // The connection whose request (or admission, or clean-up) is being handled:
  // what others are sent meanwhile is news to them, not an answer.
  TUser* Handling() const { return handling_; }
  void SetHandling(TUser* session) { handling_ = session; }

  // Whether the loop turn has run long (logins told to thousands of users,
  // many of them in one turn): reading then waits for the next turn, so that
  // what this one queued goes out and a room text read meanwhile is not held
  // up behind hundreds of logins. Asking starts the count of a new turn.
  bool TurnRanLong();
  // Ends the turn once the handlers already waiting have run.
  void EndTurnSoon() { PostEndOfTurn(); }

  // The connection's queue goes to the kernel at the end of this loop turn,
  // with the others queued in the same turn: one post for all of them.
  void QueueFlush(std::shared_ptr<TUser> session);
  // A connection marked for a hard close during a turn is closed at the end
  // of that turn, after every handler has returned: no handler ever has its
  // own or another connection, or the request it is reading, freed under it.
  void CloseAtEndOfTurn(std::shared_ptr<TUser> session);
  // Over a budget, the biggest holders are dropped once this turn's writes
  // have had their chance.
  void ScheduleBudgetCheck();
  ByteBudget& outputBudget() { return outputBudget_; }
  ByteBudget& inputBudget() { return inputBudget_; }
  // The list news every connection's queue reads from.
  NewsLog& newsLog() { return newsLog_; }
  const NewsLog& newsLog() const { return newsLog_; }
  // News for every online user is logged once: each connection that joined
  // takes it into its queue when it next queues or flushes, and the news is
  // flushed to all of them at the end of the turn, or with the coalesced
  // flush when they are many.
  void Broadcast(const Frame& frame) override;
  // A connection joins the broadcasts: the first entry it reads.
  uint64_t JoinBroadcasts() {
    ++newsReaders_;
    return newsLog_.End();
  }
  void LeaveBroadcasts(uint64_t cursor) {
    --newsReaders_;
    newsLog_.LeaveBroadcasts(cursor);
  }
  const RequestPacer::Rate& pacing() const { return pacing_; }
  // The connection goes on once the user-database write with the ticket is on disk.
  void AwaitRecords(uint64_t ticket, std::shared_ptr<TUser> session);

 private:
  void PostEndOfTurn();
  void EndOfTurn();
  void CloseMarked();
  void FlushTurn();
  // When a turn's writes reach many connections (news of a login for every
  // online user, turn after turn), those that got only list news from others'
  // requests wait for one coalesced flush: a few milliseconds later, several
  // turns' frames in one call, done in slices of a millisecond or two so that
  // reads go on meanwhile.
  void ArmCoalesceTimer();
  void FlushCoalesced();
  // Every connection with broadcast news not yet flushed, now.
  void FlushAllNews();
  // Those connections, for the coalesced flush.
  void CollectNewsReaders();

  asio::io_context& io_;
  ServerState& state_;
  TUser* firstSession_ = nullptr;
  ByteBudget outputBudget_;
  ByteBudget inputBudget_;
  NewsLog newsLog_;
  RequestPacer::Rate pacing_;
  AddressAdmission admission_;
  HandshakeGate handshakes_;
  std::size_t memoryLimit_ = 0;  // bytes; 0: none

  std::vector<std::shared_ptr<TUser>> flushList_, flushing_;
  std::vector<std::shared_ptr<TUser>> marked_;  // for a hard close at the end of the turn
  std::vector<std::shared_ptr<TUser>> coalesced_, coalescedFlushing_;
  asio::steady_timer coalesceTimer_;
  std::size_t coalescedNext_ = 0;  // the next of coalescedFlushing_ to flush
  std::chrono::steady_clock::duration lastCoalescedFlush_{}, coalescedFlushTime_{};
  std::deque<std::pair<uint64_t, std::shared_ptr<TUser>>> diskWaiters_;  // in order of ticket
  std::chrono::steady_clock::time_point turnBegan_{};  // by the first read of the turn; the epoch: none yet
  bool endOfTurnPosted_ = false;
  bool budgetCheckPosted_ = false;
  bool coalescing_ = false;   // the timer is set or a coalesced flush under way
  bool newsWaiting_ = false;  // broadcast news since the last flush of every reader
  uint32_t newsReaders_ = 0;  // connections that joined the broadcasts
  bool admitting_ = true;
  TUser* handling_ = nullptr;
  EngineGate* gate_ = nullptr;
};

}  // namespace koru
