#include "transport.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>

#include "chat_door.h"
#include "console_output.h"

namespace koru {

TUser::TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : listener_(listener),
      socket_(std::move(socket)),
      peer_(peer),
      serial_(serial) {
  listener_.Register(this);
}

TUser::~TUser() { listener_.Unregister(this); }

void TUser::Start() {
  user_ = AdmitChatConnection(listener_.state(), *this);
  ReadLoop();
}

void FrameQueue::pop_front() {
  frames_[head_++].reset();
  if (head_ == frames_.size()) {
    clear();
  } else if (head_ >= 1024 && head_ * 2 >= frames_.size()) {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void FrameQueue::clear() {
  frames_.clear();
  head_ = 0;
  if (frames_.capacity() > 32) std::vector<Frame>().swap(frames_);  // after a burst, give the memory back
}

// Reading waits for the socket to become readable and then reads one chunk
// into a buffer that all connections share: a chunk is cut into messages
// before anything else runs, so an idle connection keeps no read buffer.
void TUser::ReadLoop() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const error_code& error) { self->OnReadable(error); });
}

void TUser::OnReadable(const error_code& error) {
  if (closed_) return;
  static char chunk[kReadChunk];
  ssize_t size = -1;
  if (!error) {
    do {
      size = ::recv(socket_.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadLoop();  // nothing after all
  }
  if (size <= 0) {  // the client closed the connection, or it failed
    peerClosed_ = true;
    Disconnect();
    if (finSent_) CloseNow();
    return;
  }
  if (!terminated_) {
    if (!TakeReceivedBytes(InBuffer, *user_, chunk, static_cast<std::size_t>(size))) Disconnect();
  }
  // Once terminated, reading goes on only to drain what the client still
  // sends, so that the close does not reset the connection under our last
  // messages.
  if (closed_) return;
  if (static_cast<std::size_t>(size) < sizeof chunk) return ReadLoop();  // drained: the next data wakes us
  // A full chunk: more may be waiting, and no new readiness would tell us.
  // Reading on in a later turn lets the other connections have theirs first.
  asio::post(listener_.io(), [self = shared_from_this()] { self->OnReadable({}); });
}

void TUser::Disconnect() {
  if (terminated_) return;
  terminated_ = true;
  InBuffer.Clear();  // an unfinished message is dropped
  closeTimer_ = std::make_unique<asio::steady_timer>(listener_.io(), kCloseDeadline);
  closeTimer_->async_wait([self = shared_from_this()](const error_code& error) {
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
  heldBytes_ += frame->size();
  // A client that stops reading must not hold the others up or fill memory:
  // the kernel takes no more from us and what waits behind passes the bound.
  // One answer larger than the bound (a long welcome text or room list) still
  // goes out while nothing else waits for the client.
  const std::size_t headLeft = queue_.front()->size() - headSent_;
  if ((writeBlocked_ && heldBytes_ - headLeft > kMaxOutputQueue) || heldBytes_ > kMaxOutputHeld) {
    WriteFailed();
    return;
  }
  ScheduleWrite();
}

void TUser::ScheduleWrite() {
  if (writeBlocked_ || writeScheduled_) return;
  writeScheduled_ = true;
  // Deferred to the end of the current loop turn, so that everything one turn
  // queues for this client goes out in one gather write.
  asio::post(listener_.io(), [self = shared_from_this()] {
    self->writeScheduled_ = false;
    self->Flush();
  });
}

// Hands the queue to the kernel with as few system calls as it takes: one
// sendmsg carries up to kMaxGather frames.
void TUser::Flush() {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  if (closed_ || writeBlocked_) return;
  iovec parts[kMaxGather];
  while (!queue_.empty()) {
    std::size_t count = 0, offered = 0;
    for (auto it = queue_.begin(); it != queue_.end() && count < kMaxGather; ++it, ++count) {
      const std::size_t skip = count == 0 ? headSent_ : 0;
      parts[count].iov_base = const_cast<char*>((*it)->data()) + skip;
      parts[count].iov_len = (*it)->size() - skip;
      offered += parts[count].iov_len;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed();
    auto left = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    heldBytes_ -= left;
    while (left > 0) {
      const std::size_t headLeft = queue_.front()->size() - headSent_;
      if (left < headLeft) {
        headSent_ += left;
        break;
      }
      left -= headLeft;
      headSent_ = 0;
      queue_.pop_front();
    }
    if (sent < 0 || static_cast<std::size_t>(sent) < offered) break;  // the kernel is full for now
  }
  if (!queue_.empty()) {
    writeBlocked_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const error_code& error) {
      self->writeBlocked_ = false;
      if (self->closed_) return;
      if (error) return self->WriteFailed();
      self->Flush();
    });
    return;
  }
  if (readEnded_) CloseWhenFlushed();
}

void TUser::WriteFailed() {
  queue_.clear();
  headSent_ = 0;
  heldBytes_ = 0;
  Disconnect();
  CloseHard();
}

void TUser::CloseWhenFlushed() {
  if (closed_ || !queue_.empty() || writeScheduled_) return;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  finSent_ = true;
  if (peerClosed_) CloseNow();
}

void TUser::CloseNow() {
  if (closed_) return;
  closed_ = true;
  if (closeTimer_) closeTimer_->cancel();
  error_code ignored;
  socket_.close(ignored);
}

void TUser::CloseHard() {
  if (closed_) return;
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

TServer::TServer(asio::io_context& io, ServerState& state)
    : io_(io), state_(state), acceptor_(io), pauseTimer_(io) {}

error_code TServer::Listen(uint16_t port, const std::string& bindTo) {
  error_code error;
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
  error_code ignored;
  pauseTimer_.cancel();
  acceptor_.close(ignored);
}

void TServer::WaitForConnections() {
  acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, [this](const error_code& error) {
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
    error_code error;
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, peer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error) {
      if (stopped_) return;
      PrintLine("An error occured while accepting a connection (Code " + std::to_string(error.value()) + ").");
      // Out of descriptors, say: pause instead of spinning on the error.
      pauseTimer_.expires_after(kAcceptPause);
      pauseTimer_.async_wait([this](const error_code& e) {
        if (!e && !stopped_) WaitForConnections();
      });
      return;
    }
    error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
    std::make_shared<TUser>(*this, std::move(socket), address, NewConnectionSerial())->Start();
  }
  WaitForConnections();
}

bool TServer::AllDrained() const {
  return std::all_of(sessions_.begin(), sessions_.end(), [](const TUser* user) { return user->Drained(); });
}

}  // namespace koru
