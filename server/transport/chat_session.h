// What every kind of chat connection shares, whichever door it came in by
// (TCP, WebSocket, TLS): admission, the input cut into messages and paced,
// the output queue with its bound, its shares of the server's budgets, the
// wait for user-database writes, and the order of the close. A kind of
// connection adds only how bytes are read and written on its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "act_user.h"
#include "asio_loop.h"
#include "connection.h"
#include "flow_control.h"
#include "message_buffer.h"

namespace koru {

class TServer;

class ChatSession : public Connection, public std::enable_shared_from_this<ChatSession> {
 public:
  ChatSession(TServer& server, uint32_t peer, uint64_t serial);
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  void Send(const Frame& frame) override;
  void Disconnect() override;
  uint32_t PeerAddress() const override { return peer_; }
  uint64_t Serial() const override { return serial_; }
  void WaitForRecords(uint64_t ticket) override;
  // The records this connection waited for are on disk.
  void RecordsWritten();

  // Nothing left to hand to the stream.
  virtual bool Drained() const = 0;
  // Closes at once, dropping what is queued.
  virtual void CloseHard() = 0;
  // Hands what is queued to the stream (at the end of the loop turn that queued it).
  virtual void Flush() = 0;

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
    if (!closed_) Flush();
  }

 private:
  // Its share of a server-wide budget: the output or the input it holds.
  class Holding : public ByteBudget::Member {
   public:
    Holding(ChatSession& session, void (ChatSession::*drop)()) : session_(session), drop_(drop) {}
    void DropForBudget() override { (session_.*drop_)(); }

   private:
    ChatSession& session_;
    void (ChatSession::*drop_)();
  };

  Holding outputHolding_{*this, &ChatSession::WriteFailed};
  Holding inputHolding_{*this, &ChatSession::DropInput};

 protected:
  // Admission (log line, greeting or refusal); then the caller starts reading.
  void Admit();
  // Appends bytes read (at most InputRoom()) and handles the complete
  // messages as far as pacing lets it. False when the unfinished message has
  // reached its bound (the caller ends the connection).
  bool TakeInput(const char* data, std::size_t size);
  // Bytes the next read may bring: never more than the input may hold.
  std::size_t InputRoom(std::size_t chunk) const;
  // No reading now: closed, out of work units, or waiting for the disk.
  bool ReadingHeld() const { return closed_ || paused_ || waitingForDisk_; }
  bool WritesHeld() const { return closed_ || waitingForDisk_; }
  void ScheduleWrite();
  // The client does not take its output: dropped at once.
  void WriteFailed();
  // Leaves the budgets and the server's set; called when the stream closes,
  // never from a destructor (which may run while the loop is destroyed).
  void LeaveServer();

  // Starts the next read of the stream (also after a pause or the disk wait).
  virtual void ReadMore() = 0;
  // The engine has cleaned up after Disconnect: close once the queue is out.
  virtual void AfterCleanup() = 0;

  TServer& server_;
  std::unique_ptr<TActUser> user_;
  MessageBuffer InBuffer;
  OutputQueue queue_;        // not yet handed to the stream
  bool terminated_ = false;  // reading stopped; sends are dropped
  bool readEnded_ = false;   // clean-up done
  bool closed_ = false;
  std::unique_ptr<asio::steady_timer> closeTimer_;  // made by Disconnect
  std::unique_ptr<asio::steady_timer> pauseTimer_;  // made when pacing first holds the connection

 private:
  void HandleInput();
  // Runs the engine's work for this connection: what it sends to this
  // connection is an answer, never news that may wait.
  template <typename Work>
  void AsHandler(Work work);
  void PauseFor(RequestPacer::Clock::duration wait);
  void Resume();
  void ChargeInput();
  void DropInput();
  void EndReading();

  uint32_t peer_;
  uint64_t serial_;
  RequestPacer pacer_;
  static constexpr std::size_t kNewsHoldBytes = 16 * 1024;
  bool writeScheduled_ = false;
  bool urgent_ = false;          // something other than list news waits
  bool coalescing_ = false;      // waiting for the server's coalesced flush
  bool waitingForDisk_ = false;  // answers held and requests waiting until a record write is on disk
  bool paused_ = false;          // out of work units: neither reading nor handling until the bucket refills
  bool leftServer_ = false;

 protected:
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
};

}  // namespace koru
