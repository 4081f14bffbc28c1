#include "chat_session.h"

#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "chat_door.h"
#include "list_news.h"
#include "request_cost.h"
#include "session_hub.h"
#include "wire.h"

namespace koru {

namespace {
constexpr unsigned Bit(SessionLife life) {
  return 1u << static_cast<unsigned>(life);
}

// The moves each stage allows.
constexpr unsigned NextStages(SessionLife from) {
  using enum SessionLife;
  switch (from) {
    case Handshaking:
      return Bit(Open) | Bit(Marked);
    case Open:
      return Bit(Ending) | Bit(Marked);
    case Ending:
      return Bit(Draining) | Bit(Marked);
    case Draining:
      return Bit(Farewell) | Bit(Marked) | Bit(Closed);
    case Farewell:
      return Bit(Marked) | Bit(Closed);
    case Marked:
      return Bit(Closed);
    case Closed:
      return 0;
  }
  return 0;
}
}  // namespace

TUser::TUser(SessionHub& hub, uint32_t peer, uint64_t serial, SessionLife start)
    : hub_(hub),
      queue_(hub.outputBudget(), outputHolding_, hub.newsLog()),
      peer_(peer),
      serial_(serial),
      pacer_(hub.pacing()),
      life_(start) {
  assert(start == SessionLife::Handshaking || start == SessionLife::Open);
  hub_.Register(this);
  hub_.outputBudget().Join(outputHolding_);
  hub_.inputBudget().Join(inputHolding_);
}

void TUser::MoveTo(SessionLife next) {
  assert(NextStages(life_) & Bit(next));
  // A connection is closed only between handlers, never under one.
  assert(next != SessionLife::Closed || hub_.Handling() == nullptr);
  life_ = next;
}

template <typename Work>
void TUser::AsHandler(Work work) {
  TUser* outer = hub_.Handling();
  hub_.SetHandling(this);
  work();
  hub_.SetHandling(outer);
}

void TUser::Admit() {
  if (!hub_.Admitting()) return CloseHard();
  if (life_ == SessionLife::Handshaking) MoveTo(SessionLife::Open);
  cleanupDue_ = true;
  if (EngineGate* gate = hub_.Gate()) return gate->Opened(*this);
  AsHandler([this] { user_ = AdmitChatConnection(hub_.state(), *this); });
}

std::size_t TUser::InputRoom(std::size_t chunk) const {
  return life_ == SessionLife::Open ? std::min(chunk, InBuffer.Room()) : chunk;
}

bool TUser::TakeInput(const char* data, std::size_t size) {
  if (life_ != SessionLife::Open) return true;  // read only to drain what the client still sends
  InBuffer.Append(data, size);
  HandleInput();
  return life_ != SessionLife::Open || !InBuffer.Full();
}

// Every complete message is handled in order, also after one of them ended
// another connection. When pacing finds the bucket short, the rest waits in
// the input, unread and in order, until it has refilled. This never runs
// inside another handler, so the input may be given back at its end.
void TUser::HandleInput() {
  assert(hub_.Handling() == nullptr);
  const bool pacing = hub_.pacing().enabled;
  while (life_ == SessionLife::Open && !waitingForDisk_ && !heldBack_ && !gateHeld_) {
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
    if (EngineGate* gate = hub_.Gate()) {
      gate->Received(*this, *message);
      continue;
    }
    AsHandler([this, message] { user_->HandleMessage(*message); });
  }
  if (life_ != SessionLife::Open || InBuffer.Pending() == 0) {
    InBuffer.Release();  // an idle connection holds no input buffer
  } else {
    InBuffer.Compact();
  }
  ChargeInput();
}

void TUser::PauseFor(RequestPacer::Clock::duration wait) {
  paused_ = true;
  if (!pauseTimer_) pauseTimer_ = std::make_unique<asio::steady_timer>(hub_.io());
  pauseTimer_->expires_after(wait);
  pauseTimer_->async_wait([self = shared_from_this()](const error_code&) {
    self->paused_ = false;
    self->Resume();
  });
}

void TUser::Resume() {
  if (ReadingHeld()) return;
  if (life_ == SessionLife::Open) HandleInput();
  if (ReadingHeld()) return;
  ReadMore();
}

void TUser::WaitForRecords(uint64_t ticket) {
  waitingForDisk_ = true;
  hub_.AwaitRecords(ticket, shared_from_this());
}

void TUser::HoldAnswers(double seconds) {
  if (life_ >= SessionLife::Marked) return;
  heldBack_ = true;
  if (!holdTimer_) holdTimer_ = std::make_unique<asio::steady_timer>(hub_.io());
  holdTimer_->expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  // Cancelled by Disconnect, the answer goes with the farewell, as a pause ends.
  holdTimer_->async_wait([self = shared_from_this()](const error_code& error) {
    // Set again by a later hold (on a node of a cluster the connection's next
    // requests are handled while one is held): that one ends it.
    if (error == asio::error::operation_aborted && self->life_ == SessionLife::Open) return;
    self->heldBack_ = false;
    self->urgent_ = true;  // the answer held back
    if (self->life_ >= SessionLife::Marked) return;
    // Out now: the next request, handled just below, may hold its own answer.
    if (!self->queue_.empty()) self->Flush();
    self->Resume();
  });
}

void TUser::RecordsWritten() {
  waitingForDisk_ = false;
  urgent_ = true;  // the answers held for the disk
  if (life_ >= SessionLife::Marked) return;
  ScheduleWrite();
  Resume();
}

void TUser::ReleaseRequests() {
  if (!gateHeld_) return;
  gateHeld_ = false;
  Resume();
}

void TUser::ChargeInput() {
  if (life_ >= SessionLife::Marked) return;  // out of the budgets for good
  hub_.inputBudget().Hold(inputHolding_, InBuffer.Capacity());
  if (hub_.inputBudget().Over()) hub_.ScheduleBudgetCheck();
}

void TUser::Disconnect() {
  if (life_ != SessionLife::Open) return;
  // The news until now goes out before the close; none after.
  CatchUpNews();
  if (life_ != SessionLife::Open) return;
  LeaveBroadcasts();
  if (!queue_.empty()) {  // no broadcast flushes it any more: it goes at the end of this turn
    urgent_ = true;
    ScheduleWrite();
  }
  MoveTo(SessionLife::Ending);
  // The unfinished message and the unread requests are dropped when the
  // clean-up runs: a handler may still be reading one of them now.
  if (pauseTimer_) pauseTimer_->cancel();
  if (holdTimer_) holdTimer_->cancel();
  if (graceTimer_) graceTimer_->cancel();
  // The clean-up runs on the loop after the handler that got us here.
  asio::post(hub_.io(), [self = shared_from_this()] { self->EndReading(); });
}

void TUser::EndReading() {
  if (life_ != SessionLife::Ending) return;  // marked meanwhile: the close cleans up
  InBuffer.Release();
  ChargeInput();
  RunCleanup();
  MoveTo(SessionLife::Draining);
  AfterCleanup();
  // A connection whose last bytes went out at once and whose client had
  // closed already is closed by now; the others have the deadline.
  if (life_ >= SessionLife::Marked) return;
  closeTimer_ = std::make_unique<asio::steady_timer>(hub_.io(), kCloseDeadline);
  closeTimer_->async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->CloseHard();
  });
}

void TUser::RunCleanup() {
  if (!cleanupDue_) return;
  cleanupDue_ = false;
  if (user_) AsHandler([this] { user_->Cleanup(); });
  user_.reset();
  // On a node of a cluster the engine hears of the end through the gate.
  if (EngineGate* gate = hub_.Gate()) gate->Ended(*this);
}

void TUser::Send(const Frame& frame) {
  if (life_ != SessionLife::Open) return;  // what is queued before Disconnect still goes out
  CatchUpNews();                           // the broadcasts before it come first
  if (life_ != SessionLife::Open) return;
  queue_.Push(frame);
  if (!WithinOutputBounds()) return;
  if (!IsListNews(*frame) || hub_.Handling() == this) urgent_ = true;
  ScheduleWrite();
}

// A client that does not take what it is sent must not hold the others up or
// fill memory: the bound counts what waits as it is queued.
bool TUser::WithinOutputBounds() {
  // Within the soft bound in all, what waits is too: only the bound's
  // comparisons read it, so the exact figure is found only beyond.
  const std::size_t held = queue_.HeldBytes();
  const std::size_t waiting = held <= kMaxOutputQueue ? held : queue_.Waiting();
  if (!outputBound_.Allows(waiting)) {
    CloseHard();
    return false;
  }
  if (waiting > kMaxOutputQueue) WatchOutputGrace();
  if (hub_.outputBudget().Over()) {
    // Past the server's budget, a queue that has grown beyond the soft bound
    // goes at once, before it grows further in this turn; the others wait
    // for the check after this turn's writes.
    if (waiting > kMaxOutputQueue) {
      CloseHard();
      return false;
    }
    hub_.ScheduleBudgetCheck();
  }
  return true;
}

// Only an open connection takes news: from its admission on, none older.
bool TUser::JoinBroadcasts() {
  if (life_ != SessionLife::Open || takesNews_) return false;
  takesNews_ = true;
  newsCursor_ = hub_.JoinBroadcasts();
  return true;
}

void TUser::LeaveBroadcasts() {
  if (!takesNews_) return;
  takesNews_ = false;
  hub_.LeaveBroadcasts(newsCursor_);
}

bool TUser::NewsBehind() const {
  return takesNews_ && newsCursor_ != hub_.newsLog().End();
}

void TUser::CatchUpNews() {
  if (!NewsBehind()) return;
  const uint64_t end = hub_.newsLog().End();
  queue_.TakeBroadcasts(std::exchange(newsCursor_, end), end);
  WithinOutputBounds();
}

void TUser::NewsForHandler() {
  if (!takesNews_) return;
  urgent_ = true;
  ScheduleWrite();
}

void TUser::WatchOutputGrace() {
  if (graceWatched_) return;
  graceWatched_ = true;
  if (!graceTimer_) graceTimer_ = std::make_unique<asio::steady_timer>(hub_.io());
  graceTimer_->expires_after(kOutputGrace + std::chrono::milliseconds(100));
  // The wait does not keep the connection alive: a connection that ends
  // takes its timer with it.
  graceTimer_->async_wait([weak = weak_from_this()](const error_code& error) {
    const auto self = weak.lock();
    if (!self) return;
    self->graceWatched_ = false;
    if (error || self->life_ >= SessionLife::Marked) return;
    const std::size_t waiting = self->queue_.Waiting();
    if (!self->outputBound_.Allows(waiting)) return self->CloseHard();
    if (waiting > kMaxOutputQueue) self->WatchOutputGrace();  // under the bound for a while since
  });
}

void TUser::ScheduleWrite() {
  if (writeScheduled_ || life_ >= SessionLife::Marked || (coalescing_ && OnlyNewsWaiting())) return;
  writeScheduled_ = true;
  // Deferred to the end of the current loop turn, so that everything one turn
  // queues for this client goes out together.
  hub_.QueueFlush(shared_from_this());
}

void TUser::MoveQueueInto(std::string& outgoing) {
  constexpr std::size_t kMaxGather = 1024;
  outgoing.clear();
  outgoing.reserve(queue_.HeldBytes());
  iovec parts[kMaxGather];
  while (!queue_.empty()) {
    std::size_t count = 0;
    const std::size_t offered = queue_.Gather(parts, kMaxGather, count);
    for (std::size_t i = 0; i < count; ++i)
      outgoing.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    hub_.outputBudget().Charge(outputHolding_, offered);
    queue_.Consumed(offered);
  }
}

void TUser::WrittenOut(std::string& outgoing) {
  // Once marked, the budget has let go of everything already.
  if (life_ < SessionLife::Marked) hub_.outputBudget().Release(outputHolding_, outgoing.size());
  std::string().swap(outgoing);  // an idle connection holds no send buffer
}

void TUser::CloseHard() {
  if (life_ >= SessionLife::Marked) return;
  MoveTo(SessionLife::Marked);
  CancelTimers();
  LeaveBudgets();
  hub_.CloseAtEndOfTurn(shared_from_this());
}

void TUser::FinishHardClose() {
  RunCleanup();
  EnterClosed(true);
}

void TUser::Abandon() {
  if (life_ == SessionLife::Closed) return;
  if (life_ < SessionLife::Marked) {
    MoveTo(SessionLife::Marked);
    CancelTimers();
    LeaveBudgets();
  }
  EnterClosed(true);
}

void TUser::CloseGracefully() {
  if (life_ >= SessionLife::Marked) return;  // a marked connection is closed at the end of the turn
  CancelTimers();
  LeaveBudgets();
  EnterClosed(false);
}

void TUser::EnterClosed(bool reset) {
  MoveTo(SessionLife::Closed);
  CloseStream(reset);
  ticket_.Release();
  InBuffer.Release();
  hub_.Unregister(this);
}

void TUser::CancelTimers() {
  if (pauseTimer_) pauseTimer_->cancel();
  if (holdTimer_) holdTimer_->cancel();
  if (closeTimer_) closeTimer_->cancel();
}

// What the connection holds is given back to the budgets, which never count
// it again: nothing is queued or read once it is marked or closed. Called once,
// on the way from a living stage to Marked or Closed.
void TUser::LeaveBudgets() {
  LeaveBroadcasts();
  queue_.Clear();
  hub_.outputBudget().Leave(outputHolding_);
  hub_.inputBudget().Leave(inputHolding_);
}

}  // namespace koru
