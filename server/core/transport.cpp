#include "transport.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>

#include "console_output.h"

namespace koru {

TUser::TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : listener_(listener),
      socket_(std::move(socket)),
      closeTimer_(listener.io()),
      peer_(peer),
      serial_(serial) {
  listener_.Register(this);
}

TUser::~TUser() { listener_.Unregister(this); }

void TUser::Start() {
  user_ = std::make_unique<TActUser>(listener_.state(), *this);
  if (!user_->Admit()) Disconnect();
  ReadLoop();
}

void TUser::ReadLoop() {
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error,
                                                                           std::size_t size) {
    self->OnRead(error, size);
  });
}

void TUser::OnRead(const std::error_code& error, std::size_t size) {
  if (closed_) return;
  if (error) {  // the client closed the connection, or it failed
    peerClosed_ = true;
    Disconnect();
    if (finSent_) CloseNow();
    return;
  }
  if (!terminated_) {
    InBuffer.Append(chunk_.data(), size);
    // Every complete message of the chunk is handled, also after one of them
    // ended this connection.
    InBuffer.CutMessages([this](std::string_view message) { user_->HandleMessage(message); });
    if (InBuffer.Pending() > kMaxUnfinishedMessage) Disconnect();
  }
  // Once terminated, reading goes on only to drain what the client still
  // sends, so that the close does not reset the connection under our last
  // messages.
  if (!closed_) ReadLoop();
}

void TUser::Disconnect() {
  if (terminated_) return;
  terminated_ = true;
  InBuffer.Clear();  // an unfinished message is dropped
  closeTimer_.expires_after(kCloseDeadline);
  closeTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->CloseHard();
  });
  // The clean-up runs on the loop after the handler that got us here.
  asio::post(listener_.io(), [self = shared_from_this()] { self->EndReading(); });
}

void TUser::EndReading() {
  if (readEnded_) return;
  readEnded_ = true;
  user_->Cleanup();
  CloseWhenFlushed();
}

void TUser::Send(const Frame& frame) {
  if (terminated_) return;  // what is queued before Disconnect still goes out
  queue_.push_back(frame);
  waitingBytes_ += frame->size();
  // A client that stops reading must not hold the others up or fill memory:
  // its write never ends and what waits behind it passes the bound. One
  // answer larger than the bound (a long welcome text or room list) still goes
  // out while nothing else waits for the client.
  if ((writing_ && waitingBytes_ > kMaxOutputQueue) || waitingBytes_ + inFlightBytes_ > kMaxOutputHeld) {
    queue_.clear();
    waitingBytes_ = 0;
    Disconnect();
    CloseHard();
    return;
  }
  ScheduleWrite();
}

void TUser::ScheduleWrite() {
  if (writing_ || writeScheduled_) return;
  writeScheduled_ = true;
  // Deferred to the end of the current loop turn, so that what one turn queues
  // goes out in one gather write.
  asio::post(listener_.io(), [self = shared_from_this()] {
    self->writeScheduled_ = false;
    self->StartWrite();
  });
}

void TUser::StartWrite() {
  if (writing_ || closed_ || queue_.empty()) return;
  writing_ = true;
  inFlight_.clear();
  buffers_.clear();
  while (!queue_.empty() && inFlight_.size() < 512) {
    waitingBytes_ -= queue_.front()->size();
    inFlightBytes_ += queue_.front()->size();
    inFlight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    buffers_.emplace_back(asio::buffer(*inFlight_.back()));
  }
  asio::async_write(socket_, buffers_, [self = shared_from_this()](const std::error_code& error, std::size_t) {
    self->OnWritten(error);
  });
}

void TUser::OnWritten(const std::error_code& error) {
  writing_ = false;
  inFlightBytes_ = 0;
  inFlight_.clear();
  if (closed_) return;
  if (error) {
    queue_.clear();
    waitingBytes_ = 0;
    Disconnect();
    CloseHard();
    return;
  }
  if (!queue_.empty()) return StartWrite();
  if (readEnded_) CloseWhenFlushed();
}

void TUser::CloseWhenFlushed() {
  if (closed_ || writing_ || !queue_.empty() || writeScheduled_) return;
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  finSent_ = true;
  if (peerClosed_) CloseNow();
}

void TUser::CloseNow() {
  if (closed_) return;
  closed_ = true;
  closeTimer_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
}

void TUser::CloseHard() {
  if (closed_) return;
  std::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

TServer::TServer(asio::io_context& io, ServerState& state)
    : io_(io), state_(state), acceptor_(io), pauseTimer_(io) {}

std::error_code TServer::Listen(uint16_t port, const std::string& bindTo) {
  std::error_code error;
  acceptor_.open(asio::ip::tcp::v4(), error);
  if (error) return error;
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port held by a running listener still fails.
  acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  const uint32_t address = bindTo == "*" ? INADDR_ANY : ntohl(inet_addr(bindTo.c_str()));
  acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(address), port), error);
  if (error) return error;
  acceptor_.listen(kListenBacklog, error);
  if (error) return error;
  acceptor_.non_blocking(true, error);
  return error;
}

void TServer::Start() {
  CreateSystemRooms(state_);
  WaitForConnections();
}

void TServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  pauseTimer_.cancel();
  acceptor_.close(ignored);
}

void TServer::WaitForConnections() {
  acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, [this](const std::error_code& error) {
    if (stopped_ || error) {
      PrintLine("Server has been shutdown");
      return;
    }
    AcceptReady();
  });
}

// Accepts until the listener would block: one accept per wake-up makes mass
// logins slow.
void TServer::AcceptReady() {
  for (;;) {
    std::error_code error;
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, peer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error) {
      if (stopped_) return;
      PrintLine("An error occured while accepting a connection (Code " + std::to_string(error.value()) + ").");
      // Out of descriptors, say: pause instead of spinning on the error.
      pauseTimer_.expires_after(kAcceptPause);
      pauseTimer_.async_wait([this](const std::error_code& e) {
        if (!e && !stopped_) WaitForConnections();
      });
      return;
    }
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
    std::make_shared<TUser>(*this, std::move(socket), address, nextSerial_++)->Start();
  }
  WaitForConnections();
}

bool TServer::AllDrained() const {
  return std::all_of(sessions_.begin(), sessions_.end(), [](const TUser* user) { return user->Drained(); });
}

}  // namespace koru
