#include "transport.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "chat_door.h"
#include "console_output.h"
#include "request_cost.h"

namespace koru {

TUser::TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : listener_(listener),
      socket_(std::move(socket)),
      peer_(peer),
      serial_(serial),
      queue_(listener.outputBudget(), outputHolding_),
      pacer_(listener.pacing()) {
  listener_.Register(this);
  listener_.outputBudget().Join(outputHolding_);
  listener_.inputBudget().Join(inputHolding_);
}

void TUser::Start() {
  user_ = AdmitChatConnection(listener_.state(), *this);
  ReadLoop();
}

// Reading waits for the socket to become readable and then reads one chunk
// into a buffer that all connections share: a chunk is appended and cut into
// messages before anything else runs, so an idle connection keeps no read buffer.
void TUser::ReadLoop() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const error_code& error) { self->OnReadable(error); });
}

void TUser::OnReadable(const error_code& error) {
  if (closed_ || paused_ || waitingForDisk_) return;
  static char chunk[kReadChunk];
  // Never more than the input may hold: its capacity stays within the bound.
  const std::size_t want = terminated_ ? sizeof chunk : std::min(sizeof chunk, InBuffer.Room());
  if (want == 0) return Disconnect();  // the unfinished message fills the input
  ssize_t size = -1;
  if (!error) {
    do {
      size = ::recv(socket_.native_handle(), chunk, want, MSG_DONTWAIT);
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
    InBuffer.Append(chunk, static_cast<std::size_t>(size));
    HandleInput();
    if (!terminated_ && InBuffer.Full()) Disconnect();  // an unfinished message passed the bound
  }
  // Once terminated, reading goes on only to drain what the client still
  // sends, so that the close does not reset the connection under our last
  // messages.
  if (closed_ || paused_ || waitingForDisk_) return;
  if (static_cast<std::size_t>(size) < want) return ReadLoop();  // drained: the next data wakes us
  // A full chunk: more may be waiting, and no new readiness would tell us.
  // Reading on in a later turn lets the other connections have theirs first.
  asio::post(listener_.io(), [self = shared_from_this()] { self->OnReadable({}); });
}

// Every complete message is handled in order, also after one of them ended
// another connection. When pacing finds the bucket short, the rest waits in
// the input, unread and in order, until it has refilled.
void TUser::HandleInput() {
  const bool pacing = listener_.pacing().enabled;
  while (!terminated_ && !waitingForDisk_) {
    const auto message = InBuffer.Peek();
    if (!message) break;
    if (pacing) {
      RequestPacer::Clock::duration wait{};
      if (!pacer_.TryTake(RequestCost(*message), RequestPacer::Clock::now(), wait)) {
        PauseFor(wait);
        break;
      }
    }
    InBuffer.Next();
    user_->HandleMessage(*message);
  }
  if (terminated_) {
    InBuffer.Release();
  } else {
    InBuffer.Compact();
  }
  ChargeInput();
}

void TUser::PauseFor(RequestPacer::Clock::duration wait) {
  paused_ = true;
  if (!pauseTimer_) pauseTimer_ = std::make_unique<asio::steady_timer>(listener_.io());
  pauseTimer_->expires_after(wait);
  pauseTimer_->async_wait([self = shared_from_this()](const error_code&) {
    self->paused_ = false;
    self->Resume();
  });
}

void TUser::Resume() {
  if (closed_ || paused_ || waitingForDisk_) return;
  if (!terminated_) HandleInput();
  if (closed_ || paused_ || waitingForDisk_) return;
  ReadLoop();
}

void TUser::WaitForRecords(uint64_t ticket) {
  waitingForDisk_ = true;
  listener_.AwaitRecords(ticket, shared_from_this());
}

void TUser::RecordsWritten() {
  waitingForDisk_ = false;
  if (closed_) return;
  ScheduleWrite();
  Resume();
}

void TUser::ChargeInput() {
  listener_.inputBudget().Hold(inputHolding_, InBuffer.Capacity());
  if (listener_.inputBudget().Over()) listener_.ScheduleBudgetCheck();
}

void TUser::DropInput() {
  Disconnect();
  InBuffer.Release();
  listener_.inputBudget().Hold(inputHolding_, 0);
  CloseHard();
}

void TUser::Disconnect() {
  if (terminated_) return;
  terminated_ = true;
  // An unfinished message is dropped; the memory is given back once no
  // handler looks at it any more.
  InBuffer.Clear();
  if (pauseTimer_) pauseTimer_->cancel();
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
  InBuffer.Release();
  ChargeInput();
  user_->Cleanup();
  CloseWhenFlushed();
}

void TUser::Send(const Frame& frame) {
  if (terminated_) return;  // what is queued before Disconnect still goes out
  // A client that does not take what it is sent must not hold the others up
  // or fill memory: the bound counts what waits as it is queued.
  if (!queue_.Push(frame)) return WriteFailed();
  if (listener_.outputBudget().Over()) listener_.ScheduleBudgetCheck();
  ScheduleWrite();
}

void TUser::ScheduleWrite() {
  if (writeBlocked_ || writeScheduled_) return;
  writeScheduled_ = true;
  // Deferred to the end of the current loop turn, so that everything one turn
  // queues for this client goes out in one gather write.
  listener_.QueueFlush(shared_from_this());
}

// Hands the queue to the kernel with as few system calls as it takes: one
// sendmsg carries up to kMaxGather frames.
void TUser::Flush() {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  writeScheduled_ = false;
  if (closed_ || writeBlocked_ || waitingForDisk_) return;
  iovec parts[kMaxGather];
  while (!queue_.empty()) {
    std::size_t count = 0;
    const std::size_t offered = queue_.Gather(parts, kMaxGather, count);
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed();
    queue_.Consumed(static_cast<std::size_t>(std::max<ssize_t>(sent, 0)));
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
  queue_.Clear();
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
  if (pauseTimer_) pauseTimer_->cancel();
  error_code ignored;
  socket_.close(ignored);
  // A closed connection has nothing left to drain and holds nothing: it
  // leaves the budgets and the server's set here rather than in the
  // destructor, which may run during the loop's own destruction.
  queue_.Clear();
  InBuffer.Release();
  listener_.outputBudget().Leave(outputHolding_);
  listener_.inputBudget().Leave(inputHolding_);
  listener_.Unregister(this);
}

void TUser::CloseHard() {
  if (closed_) return;
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

TServer::TServer(asio::io_context& io, ServerState& state)
    : io_(io), state_(state), acceptor_(io), pauseTimer_(io) {
  const Settings& config = state.Config;
  outputBudget_.SetLimit(static_cast<std::size_t>(config.OutputBudgetMiB) << 20);
  inputBudget_.SetLimit(static_cast<std::size_t>(config.InputBudgetMiB) << 20);
  pacing_.enabled = config.Pacing;
  pacing_.unitsPerSecond = config.PacingRate;
  pacing_.burst = config.PacingBurst;
  state.RegisteredUsers.SetDurableListener([this](uint64_t durable) {
    while (!diskWaiters_.empty() && diskWaiters_.front().first <= durable) {
      const auto user = std::move(diskWaiters_.front().second);
      diskWaiters_.pop_front();
      user->RecordsWritten();
    }
  });
}

void TServer::AwaitRecords(uint64_t ticket, std::shared_ptr<TUser> user) {
  diskWaiters_.emplace_back(ticket, std::move(user));
}

void TServer::QueueFlush(std::shared_ptr<TUser> user) {
  flushList_.push_back(std::move(user));
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] {
    flushPosted_ = false;
    state_.Log.Flush();  // what this turn logged is on file before its answers go out
    flushing_.swap(flushList_);
    for (const auto& user : flushing_) user->Flush();
    flushing_.clear();
  });
}

void TServer::ScheduleBudgetCheck() {
  if (budgetCheckPosted_) return;
  budgetCheckPosted_ = true;
  // Two hops: the writes queued in this turn run first, so that only what the
  // kernel did not take counts.
  asio::post(io_, [this] {
    asio::post(io_, [this] {
      budgetCheckPosted_ = false;
      const std::size_t output = outputBudget_.Enforce();
      const std::size_t input = inputBudget_.Enforce();
      if (output + input > 0)
        PrintLine("Over the memory budget: " + std::to_string(output + input) +
                  " connection(s) holding the most were dropped.");
    });
  });
}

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

void TServer::CloseSessions() {
  // Closing unregisters, so walk a copy.
  const std::vector<TUser*> open(sessions_.begin(), sessions_.end());
  for (TUser* user : open) user->CloseHard();
}

bool TServer::AllDrained() const {
  return std::all_of(sessions_.begin(), sessions_.end(), [](const TUser* user) { return user->Drained(); });
}

}  // namespace koru
