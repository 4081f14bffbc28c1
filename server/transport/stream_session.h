// What the TLS and WebSocket sessions share: a stream that takes one buffer
// per write and says goodbye (close_notify, a close frame) before the socket
// closes. The session kind supplies, as Derived:
//   void AsyncReadSome(asio::mutable_buffer, handler(error_code, size_t));
//   void AsyncWrite(asio::const_buffer, handler(error_code, size_t));
//   void AsyncGoodbye(handler(error_code));
//   asio::ip::tcp::socket& Socket();
//   bool ReadsWhileEnding() const;  // true: the peer's close is read by our own reads
//   bool AcceptChunk(size_t size);  // false: the chunk broke the stream's rules (the session ends)
//   void InputOverflow();           // the unfinished message passed its bound
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "asio_loop.h"
#include "chat_session.h"
#include "session_hub.h"

namespace koru {

template <class Derived, std::size_t kChunk>
class StreamSession : public TUser {
 public:
  // What one turn queued goes to the stream in one write: the frames are
  // built once per event and shared by every receiver; here they are laid end
  // to end for this connection. The copy stays counted in the output budget
  // until the stream has taken it.
  void Flush() override {
    WriteStarted();
    if (WritesHeld() || writing_ || !Admitted()) return;
    if (queue_.empty()) return SayGoodbye();
    MoveQueueInto(outgoing_);
    writing_ = true;
    derived().AsyncWrite(asio::buffer(outgoing_), [self = self()](const error_code& error, std::size_t) {
      self->writing_ = false;
      if (self->Life() >= SessionLife::Marked) return;  // the buffer stays until the session goes
      self->WrittenOut(self->outgoing_);
      if (error) return self->CloseHard();
      self->Flush();
    });
  }

 protected:
  StreamSession(SessionHub& hub, uint32_t peer, uint64_t serial)
      : TUser(hub, peer, serial, SessionLife::Handshaking) {}

  // The handshake finished: admission, then the read loop.
  void Opened() {
    Admit();
    if (!ReadingHeld()) ReadMore();
  }

  void ReadMore() override {
    if (reading_ || ReadingHeld()) return;
    if (Life() >= SessionLife::Ending && !derived().ReadsWhileEnding()) return;
    // Never more than the input may hold, as on the TCP port.
    const std::size_t want = InputRoom(chunk_.size());
    if (want == 0) return derived().InputOverflow();
    reading_ = true;
    derived().AsyncReadSome(
        asio::buffer(chunk_.data(), want),
        [self = self()](const error_code& error, std::size_t size) { self->OnRead(error, size); });
  }

  void AfterCleanup() override { Flush(); }
  bool WriteInFlight() const override { return writing_; }

  void CloseStream(bool reset) override {
    error_code ignored;
    if (reset) derived().Socket().set_option(asio::socket_base::linger(true, 0), ignored);
    derived().Socket().close(ignored);
  }

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> self() { return std::static_pointer_cast<Derived>(shared_from_this()); }

  void OnRead(const error_code& error, std::size_t size) {
    reading_ = false;
    if (Life() >= SessionLife::Marked) return;
    if (error) {  // the client closed, or the stream broke: the stream has said what it had to
      Disconnect();
      // Closed once the clean-up has run (it is posted behind Disconnect).
      if (Life() >= SessionLife::Draining) return CloseGracefully();
      asio::post(hub_.io(), [self = self()] { self->CloseGracefully(); });
      return;
    }
    if (Life() == SessionLife::Open && !derived().AcceptChunk(size)) return;
    if (!TakeInput(chunk_.data(), size)) return derived().InputOverflow();
    ReadMore();
  }

  // After the clean-up, once the queue is out: our goodbye, then the close.
  // The close timer of Disconnect ends a peer that never answers it.
  void SayGoodbye() {
    if (Life() != SessionLife::Draining) return;
    SaidFarewell();
    derived().AsyncGoodbye([self = self()](const error_code&) { self->CloseGracefully(); });
  }

  std::array<char, kChunk> chunk_;
  std::string outgoing_;  // the bytes being written, counted in the output budget
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace koru
