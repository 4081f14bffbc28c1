// TUser: a chat connection, whichever door it came in by (TCP, TLS,
// WebSocket). What every kind shares lives here: admission, the input cut into
// messages and paced, the output queue with its bound, its shares of the
// server's budgets, the wait for user-database writes, and the stages of its
// life with the order of the close. A kind of connection adds only how bytes
// are read and written on its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "act_user.h"
#include "address_admission.h"
#include "asio_loop.h"
#include "connection.h"
#include "flow_control.h"
#include "message_buffer.h"

namespace koru {

class SessionHub;

inline constexpr auto kCloseDeadline = std::chrono::seconds(2);  // for the last messages after Disconnect

// The stages of a connection's life, in the order it passes them; it never
// goes back. Each move is made by TUser::MoveTo, which checks it.
enum class SessionLife : uint8_t {
  Handshaking,  // a TLS or WebSocket handshake is under way: not admitted, nothing queued
  Open,         // admitted: requests are read and handled, sends are queued
  Ending,       // Disconnect: no more requests, later sends dropped; the clean-up is due
  Draining,     // cleaned up: what was queued goes out, then our side's close
  Farewell,     // our side's close (FIN, close_notify, close frame) is out: the peer's is awaited
  Marked,       // a hard close was asked for during this loop turn: done at its end
  Closed,       // the stream is closed; out of the server's budgets and set
};

class TUser : public Connection, public std::enable_shared_from_this<TUser> {
 public:
  TUser(SessionHub& hub, uint32_t peer, uint64_t serial, SessionLife start);
  TUser(const TUser&) = delete;
  TUser& operator=(const TUser&) = delete;

  void Send(const Frame& frame) override;
  void Disconnect() override;
  uint32_t PeerAddress() const override { return peer_; }
  uint64_t Serial() const override { return serial_; }
  void WaitForRecords(uint64_t ticket) override;
  void HoldAnswers(double seconds) override;
  void ChargeWork(uint32_t units) override { pacer_.Debit(units); }
  bool JoinBroadcasts() override;
  void LeaveBroadcasts() override;
  // Broadcast news has come since the queue last took it.
  bool NewsBehind() const;
  // Takes the broadcast news that has come since into the queue, behind what
  // it holds: before anything else is queued, and before a flush.
  void CatchUpNews();
  // Broadcast news while this connection's own request is handled: it goes
  // out with the answers, at the end of the turn.
  void NewsForHandler();
  // The records this connection waited for are on disk.
  void RecordsWritten();
  // The gate reads no more of this connection's requests for now (a node of a
  // cluster has many of them on their way through the log), until it lets go
  // outside any handler: the client waits as it would for a busy server.
  void HoldRequests() { gateHeld_ = true; }
  void ReleaseRequests();

  // The connection's place in its address's count, given back when it closes.
  void HoldTicket(AdmissionTicket ticket) { ticket_ = std::move(ticket); }

  SessionLife Life() const { return life_; }
  // Nothing left to hand to the stream.
  bool Drained() const {
    return life_ >= SessionLife::Marked || (queue_.empty() && !WriteInFlight() && !NewsBehind());
  }
  // Marks the connection for a hard close (what is queued is dropped) at the
  // end of this loop turn. Until then nothing is sent to it or read from it,
  // and it holds nothing in the server's budgets.
  void CloseHard();
  // The end of the turn that marked it: the clean-up if still due (the leave
  // announcements others are promised), then the close.
  void FinishHardClose();
  // Closed hard at once, without the clean-up: at the very end of the server.
  void Abandon();
  // Hands what is queued to the stream (at the end of the loop turn that queued it).
  virtual void Flush() = 0;
  // Flush with the broadcast news caught up first.
  void FlushWithNews() {
    CatchUpNews();
    if (life_ < SessionLife::Marked) Flush();
  }

  // Everything waiting is news of the user and room lists from others'
  // requests, and not much of it: it may wait for the server's next coalesced flush.
  bool OnlyNewsWaiting() const { return !urgent_ && queue_.HeldBytes() <= kNewsHoldBytes; }
  // Waits for the coalesced flush; news alone schedules nothing more until
  // then, but an answer queued meanwhile schedules its own flush at once.
  void HoldForCoalescedFlush() {
    coalescing_ = true;
    writeScheduled_ = false;
  }
  bool Coalescing() const { return coalescing_; }
  void CoalescedFlush() {
    coalescing_ = false;
    if (life_ < SessionLife::Marked) FlushWithNews();
  }

 private:
  // Its share of a server-wide budget: the output or the input it holds.
  class Holding : public ByteBudget::Member {
   public:
    explicit Holding(TUser& session) : session_(session) {}
    void DropForBudget() override { session_.CloseHard(); }

   private:
    TUser& session_;
  };

  Holding outputHolding_{*this};
  Holding inputHolding_{*this};

 protected:
  // The kernel took no more of the output: blocked stays set until socket is
  // writable again, then the session flushes (nothing once it is marked to
  // close; an error closes it hard).
  template <class Socket>
  void FlushWhenWritable(Socket& socket, bool& blocked) {
    blocked = true;
    socket.async_wait(asio::socket_base::wait_write,
                      [self = shared_from_this(), &blocked](const error_code& error) {
                        blocked = false;
                        if (self->Life() >= SessionLife::Marked) return;
                        if (error) return self->CloseHard();
                        self->Flush();
                      });
  }
  // The handshake finished: admission (log line, greeting or refusal) unless
  // the server has begun to shut down; the caller then starts reading.
  void Admit();
  // Appends bytes read (at most InputRoom()) and handles the complete
  // messages as far as pacing lets it. False when the unfinished message has
  // reached its bound (the caller ends the connection). Once the connection
  // is ending, bytes read are only drained.
  bool TakeInput(const char* data, std::size_t size);
  // Bytes the next read may bring: never more than the input may hold.
  std::size_t InputRoom(std::size_t chunk) const;
  // No reading now: closing, out of work units, or waiting for the disk.
  bool ReadingHeld() const {
    return life_ >= SessionLife::Marked || paused_ || waitingForDisk_ || heldBack_ || gateHeld_;
  }
  bool WritesHeld() const { return life_ >= SessionLife::Marked || waitingForDisk_ || heldBack_; }
  bool Admitted() const { return life_ != SessionLife::Handshaking; }
  void ScheduleWrite();
  // Our side's close is out (the queue is empty after the clean-up).
  void SaidFarewell() { MoveTo(SessionLife::Farewell); }
  // The stream ended in order (both sides closed, or the peer is gone after
  // our farewell): closed and out of the server, outside any handler.
  void CloseGracefully();

  // Starts the next read of the stream (also after a pause or the disk wait).
  virtual void ReadMore() = 0;
  // The engine has cleaned up after Disconnect: close once the queue is out.
  virtual void AfterCleanup() = 0;
  // A write handed to the stream has not finished yet.
  virtual bool WriteInFlight() const = 0;
  // Closes the socket; reset: at once, dropping what the kernel still holds.
  virtual void CloseStream(bool reset) = 0;

  // For streams that write one buffer at a time: moves the whole queue, end to
  // end, into the buffer, which stays counted in the output budget until
  // WrittenOut.
  void MoveQueueInto(std::string& outgoing);
  // The stream took the buffer; it is released and counted no more.
  void WrittenOut(std::string& outgoing);
  // Called by Flush: the scheduled write is being done.
  void WriteStarted() {
    writeScheduled_ = false;
    urgent_ = false;
  }
  bool WriteScheduled() const { return writeScheduled_; }

  SessionHub& hub_;
  MessageBuffer InBuffer;
  OutputQueue queue_;  // not yet handed to the stream
  OutputBound outputBound_;

 private:
  void MoveTo(SessionLife next);
  void HandleInput();
  // Runs the engine's work for this connection: what it sends to this
  // connection is an answer, never news that may wait.
  template <typename Work>
  void AsHandler(Work work);
  void PauseFor(RequestPacer::Clock::duration wait);
  void Resume();
  void ChargeInput();
  void EndReading();
  // The engine's clean-up (leave rooms and the user list), once.
  void RunCleanup();
  void LeaveBudgets();
  void CancelTimers();
  // Past the soft output bound: a client that reads nothing more is judged
  // when the grace time is over, even if nothing more is queued for it.
  void WatchOutputGrace();
  // Closed: out of the server's set, the input given back.
  void EnterClosed(bool reset);
  // Within the output bound and the server's budget after queueing; false
  // when the connection was closed for it.
  bool WithinOutputBounds();

  std::unique_ptr<TActUser> user_;                  // from admission until the clean-up has run
  bool cleanupDue_ = false;                         // admitted, and the clean-up has not run yet
  std::unique_ptr<asio::steady_timer> closeTimer_;  // made after the clean-up, while the last bytes go
  std::unique_ptr<asio::steady_timer> pauseTimer_;  // made when pacing first holds the connection
  std::unique_ptr<asio::steady_timer> holdTimer_;   // made when an answer is first held back
  std::unique_ptr<asio::steady_timer> graceTimer_;  // made when the output first passes the soft bound
  uint32_t peer_;
  uint64_t serial_;
  uint64_t newsCursor_ = 0;  // the news log's broadcasts before this are in the queue
  AdmissionTicket ticket_;
  RequestPacer pacer_;
  static constexpr std::size_t kNewsHoldBytes = 16 * 1024;
  SessionLife life_;
  // The holds, independent of the life: the flush's bookkeeping, the wait for
  // the disk, the pacing.
  bool writeScheduled_ = false;
  bool urgent_ = false;          // something other than list news waits
  bool coalescing_ = false;      // held for the server's coalesced flush
  bool waitingForDisk_ = false;  // answers held and requests waiting until a record write is on disk
  bool paused_ = false;          // out of work units: neither reading nor handling until the bucket refills
  bool heldBack_ = false;        // answers and requests wait (a failed login's answer is held back)
  bool graceWatched_ = false;    // the grace timer runs
  bool gateHeld_ = false;        // the gate reads no more requests until it lets go
  bool takesNews_ = false;       // joined the broadcasts: reads them from the news log

  // The hub's list of open connections runs through them.
  friend class SessionHub;
  TUser* previousSession_ = nullptr;
  TUser* nextSession_ = nullptr;
};

}  // namespace koru
