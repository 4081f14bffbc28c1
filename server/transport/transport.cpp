#include "transport.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "chat_door.h"
#include "console_output.h"
#include "request_cost.h"

namespace koru {

TUser::TUser(TServer& listener, asio::ip::tcp::socket socket, uint32_t peer, uint64_t serial)
    : ChatSession(listener, peer, serial), socket_(std::move(socket)) {}

void TUser::Start() {
  Admit();
  ReadMore();
}

// Reading waits for the socket to become readable and then reads one chunk
// into a buffer that all connections share: a chunk is appended and cut into
// messages before anything else runs, so an idle connection keeps no read buffer.
void TUser::ReadMore() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = self()](const error_code& error) { self->OnReadable(error); });
}

void TUser::OnReadable(const error_code& error) {
  if (ReadingHeld()) return;
  static char chunk[kReadChunk];
  // Never more than the input may hold: its capacity stays within the bound.
  const std::size_t want = InputRoom(sizeof chunk);
  if (want == 0) return Disconnect();  // the unfinished message fills the input
  ssize_t size = -1;
  if (!error) {
    do {
      size = ::recv(socket_.native_handle(), chunk, want, MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadMore();  // nothing after all
  }
  if (size <= 0) {  // the client closed the connection, or it failed
    peerClosed_ = true;
    Disconnect();
    if (finSent_) CloseNow();
    return;
  }
  // An unfinished message that passed the bound ends the connection. Once
  // terminated, reading goes on only to drain what the client still sends,
  // so that the close does not reset the connection under our last messages.
  if (!TakeInput(chunk, static_cast<std::size_t>(size))) Disconnect();
  if (ReadingHeld()) return;
  if (static_cast<std::size_t>(size) < want) return ReadMore();  // drained: the next data wakes us
  // A full chunk: more may be waiting, and no new readiness would tell us.
  // Reading on in a later turn lets the other connections have theirs first.
  asio::post(server_.io(), [self = self()] { self->OnReadable({}); });
}

// Hands the queue to the kernel with as few system calls as it takes: one
// sendmsg carries up to kMaxGather frames.
void TUser::Flush() {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  WriteStarted();
  if (WritesHeld() || writeBlocked_) return;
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
    socket_.async_wait(asio::socket_base::wait_write, [self = self()](const error_code& error) {
      self->writeBlocked_ = false;
      if (self->closed_) return;
      if (error) return self->WriteFailed();
      self->Flush();
    });
    return;
  }
  if (readEnded_) CloseWhenFlushed();
}

void TUser::CloseWhenFlushed() {
  if (closed_ || !queue_.empty() || WriteScheduled()) return;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  finSent_ = true;
  if (peerClosed_) CloseNow();
}

void TUser::CloseNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
  // A closed connection has nothing left to drain and holds nothing.
  LeaveServer();
}

void TUser::CloseHard() {
  if (closed_) return;
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  CloseNow();
}

TServer::TServer(asio::io_context& io, ServerState& state)
    : io_(io), state_(state), listening_(io), coalesceTimer_(io) {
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

void TServer::AwaitRecords(uint64_t ticket, std::shared_ptr<ChatSession> session) {
  diskWaiters_.emplace_back(ticket, std::move(session));
}

void TServer::QueueFlush(std::shared_ptr<ChatSession> session) {
  flushList_.push_back(std::move(session));
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] { FlushTurn(); });
}

namespace {
constexpr std::size_t kCoalesceFrom = 128;   // connections written in one turn
constexpr std::size_t kCoalesceSlice = 256;  // connections flushed per handler
constexpr auto kMinCoalesceDelay = std::chrono::milliseconds(5);
constexpr auto kMaxCoalesceDelay = std::chrono::milliseconds(200);
}  // namespace

void TServer::FlushTurn() {
  flushPosted_ = false;
  state_.Log.Flush();  // what this turn logged is on file before its answers go out
  flushing_.swap(flushList_);
  const bool coalesce = flushing_.size() >= kCoalesceFrom;
  for (const auto& user : flushing_) {
    if (!coalesce || !user->OnlyNewsWaiting()) {
      user->Flush();
    } else {
      if (!user->Coalescing()) coalesced_.push_back(user);
      user->HoldForCoalescedFlush();
    }
  }
  flushing_.clear();
  if (!coalesced_.empty() && !coalescing_) ArmCoalesceTimer();
}

// Waiting four times as long as the last coalesced flush took keeps those
// flushes to a fifth of the loop's time, however many connections there are.
void TServer::ArmCoalesceTimer() {
  coalescing_ = true;
  coalesceTimer_.expires_after(std::clamp<std::chrono::steady_clock::duration>(
      4 * lastCoalescedFlush_, kMinCoalesceDelay, kMaxCoalesceDelay));
  coalesceTimer_.async_wait([this](const error_code& error) {
    if (error) return;
    coalescedFlushing_.swap(coalesced_);
    FlushCoalesced();
  });
}

void TServer::FlushCoalesced() {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t end = std::min(coalescedNext_ + kCoalesceSlice, coalescedFlushing_.size());
  for (; coalescedNext_ < end; ++coalescedNext_) coalescedFlushing_[coalescedNext_]->CoalescedFlush();
  coalescedFlushTime_ += std::chrono::steady_clock::now() - start;
  if (coalescedNext_ < coalescedFlushing_.size()) {
    asio::post(io_, [this] { FlushCoalesced(); });
    return;
  }
  coalescedFlushing_.clear();
  coalescedNext_ = 0;
  lastCoalescedFlush_ = std::exchange(coalescedFlushTime_, {});
  coalescing_ = false;
  if (!coalesced_.empty()) ArmCoalesceTimer();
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
  return listening_.Listen(port, bindTo);
}

void TServer::Start() {
  CreateSystemRooms(state_);
  listening_.Start(
      [this](asio::ip::tcp::socket socket, uint32_t peer) {
        std::make_shared<TUser>(*this, std::move(socket), peer, NewConnectionSerial())->Start();
      },
      [] { PrintLine("Server has been shutdown"); });
}

// Closes the listening socket; the accept loop ends by itself.
void TServer::Stop() {
  listening_.Stop();
}

void TServer::CloseSessions() {
  // Closing unregisters, so walk a copy.
  const std::vector<ChatSession*> open(sessions_.begin(), sessions_.end());
  for (ChatSession* session : open) session->CloseHard();
}

bool TServer::AllDrained() const {
  return std::all_of(sessions_.begin(), sessions_.end(),
                     [](const ChatSession* session) { return session->Drained(); });
}

}  // namespace koru
