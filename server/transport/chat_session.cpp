#include "chat_session.h"

#include <sys/uio.h>

#include <algorithm>

#include "chat_door.h"
#include "request_cost.h"
#include "transport.h"
#include "wire.h"

namespace koru {

namespace {
// A change of the server's user or room list, told to every online user.
bool IsListNews(const std::string& frame) {
  return !frame.empty() && (frame[0] == MsgUserList || frame[0] == MsgRoomList);
}
}  // namespace

ChatSession::ChatSession(TServer& server, uint32_t peer, uint64_t serial)
    : server_(server),
      queue_(server.outputBudget(), outputHolding_),
      peer_(peer),
      serial_(serial),
      pacer_(server.pacing()) {
  server_.Register(this);
  server_.outputBudget().Join(outputHolding_);
  server_.inputBudget().Join(inputHolding_);
}

template <typename Work>
void ChatSession::AsHandler(Work work) {
  ChatSession* outer = server_.Handling();
  server_.SetHandling(this);
  work();
  server_.SetHandling(outer);
}

void ChatSession::Admit() {
  if (EngineGate* gate = server_.Gate()) return gate->Opened(*this);
  AsHandler([this] { user_ = AdmitChatConnection(server_.state(), *this); });
}

std::size_t ChatSession::InputRoom(std::size_t chunk) const {
  return terminated_ ? chunk : std::min(chunk, InBuffer.Room());
}

bool ChatSession::TakeInput(const char* data, std::size_t size) {
  if (terminated_) return true;  // read only to drain what the client still sends
  InBuffer.Append(data, size);
  HandleInput();
  return terminated_ || !InBuffer.Full();
}

// Every complete message is handled in order, also after one of them ended
// another connection. When pacing finds the bucket short, the rest waits in
// the input, unread and in order, until it has refilled.
void ChatSession::HandleInput() {
  const bool pacing = server_.pacing().enabled;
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
    if (EngineGate* gate = server_.Gate()) {
      gate->Received(*this, *message);
      continue;
    }
    AsHandler([this, message] { user_->HandleMessage(*message); });
  }
  if (terminated_ || InBuffer.Pending() == 0) {
    InBuffer.Release();  // an idle connection holds no input buffer
  } else {
    InBuffer.Compact();
  }
  ChargeInput();
}

void ChatSession::PauseFor(RequestPacer::Clock::duration wait) {
  paused_ = true;
  if (!pauseTimer_) pauseTimer_ = std::make_unique<asio::steady_timer>(server_.io());
  pauseTimer_->expires_after(wait);
  pauseTimer_->async_wait([self = shared_from_this()](const error_code&) {
    self->paused_ = false;
    self->Resume();
  });
}

void ChatSession::Resume() {
  if (ReadingHeld()) return;
  if (!terminated_) HandleInput();
  if (ReadingHeld()) return;
  ReadMore();
}

void ChatSession::WaitForRecords(uint64_t ticket) {
  waitingForDisk_ = true;
  server_.AwaitRecords(ticket, shared_from_this());
}

void ChatSession::RecordsWritten() {
  waitingForDisk_ = false;
  urgent_ = true;  // the answers held for the disk
  if (closed_) return;
  ScheduleWrite();
  Resume();
}

void ChatSession::ChargeInput() {
  if (leftServer_) return;
  server_.inputBudget().Hold(inputHolding_, InBuffer.Capacity());
  if (server_.inputBudget().Over()) server_.ScheduleBudgetCheck();
}

void ChatSession::DropInput() {
  Disconnect();
  InBuffer.Release();
  server_.inputBudget().Hold(inputHolding_, 0);
  CloseHard();
}

void ChatSession::Disconnect() {
  if (terminated_) return;
  terminated_ = true;
  // An unfinished message is dropped; the memory is given back once no
  // handler looks at it any more.
  InBuffer.Clear();
  if (pauseTimer_) pauseTimer_->cancel();
  closeTimer_ = std::make_unique<asio::steady_timer>(server_.io(), kCloseDeadline);
  closeTimer_->async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->CloseHard();
  });
  // The clean-up runs on the loop after the handler that got us here.
  asio::post(server_.io(), [self = shared_from_this()] { self->EndReading(); });
}

void ChatSession::EndReading() {
  if (readEnded_) return;
  readEnded_ = true;
  InBuffer.Release();
  ChargeInput();
  if (user_) AsHandler([this] { user_->Cleanup(); });
  if (EngineGate* gate = server_.Gate()) gate->Ended(*this);
  AfterCleanup();
}

void ChatSession::Send(const Frame& frame) {
  if (terminated_) return;  // what is queued before Disconnect still goes out
  // A client that does not take what it is sent must not hold the others up
  // or fill memory: the bound counts what waits as it is queued.
  if (!queue_.Push(frame)) return WriteFailed();
  if (server_.outputBudget().Over()) server_.ScheduleBudgetCheck();
  if (!IsListNews(*frame) || server_.Handling() == this) urgent_ = true;
  ScheduleWrite();
}

void ChatSession::ScheduleWrite() {
  if (writeScheduled_ || closed_ || (coalescing_ && OnlyNewsWaiting())) return;
  writeScheduled_ = true;
  // Deferred to the end of the current loop turn, so that everything one turn
  // queues for this client goes out together.
  server_.QueueFlush(shared_from_this());
}

void ChatSession::MoveQueueInto(std::string& outgoing) {
  constexpr std::size_t kMaxGather = 1024;
  outgoing.clear();
  outgoing.reserve(queue_.HeldBytes());
  iovec parts[kMaxGather];
  while (!queue_.empty()) {
    std::size_t count = 0;
    const std::size_t offered = queue_.Gather(parts, kMaxGather, count);
    for (std::size_t i = 0; i < count; ++i)
      outgoing.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    server_.outputBudget().Charge(outputHolding_, offered);
    queue_.Consumed(offered);
  }
}

void ChatSession::WrittenOut(std::string& outgoing) {
  // After the close the budget has let go of everything already.
  if (!leftServer_) server_.outputBudget().Release(outputHolding_, outgoing.size());
  std::string().swap(outgoing);  // an idle connection holds no send buffer
}

void ChatSession::WriteFailed() {
  queue_.Clear();
  Disconnect();
  CloseHard();
}

void ChatSession::LeaveServer() {
  if (pauseTimer_) pauseTimer_->cancel();
  if (closeTimer_) closeTimer_->cancel();
  if (leftServer_) return;
  leftServer_ = true;
  queue_.Clear();
  InBuffer.Release();
  server_.outputBudget().Leave(outputHolding_);
  server_.inputBudget().Leave(inputHolding_);
  server_.Unregister(this);
}

}  // namespace koru
