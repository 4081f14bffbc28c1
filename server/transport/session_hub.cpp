#include "session_hub.h"

#include <algorithm>

#include "chat_session.h"
#include "console_output.h"
#include "ip_list.h"
#include "tls_footprint.h"

namespace koru {

namespace {

// The IP list, as the engine's admission reads it. A temporary ban is left to
// the engine, which tells the client why (the web page shows it); what a
// banned address may hold meanwhile is bounded by the limits per address.
bool AccessDenied(const ServerState& state, uint32_t peer) {
  return !MatchIPList(DottedAddress(peer), state.Config.UserIPList, true);
}

// A turn that has handled requests this long reads no more.
constexpr auto kLongTurn = std::chrono::milliseconds(8);

}  // namespace

std::optional<AdmissionTicket> SessionHub::AdmitAtDoor(uint32_t peer, bool checkAccess,
                                                       HandshakeTicket* handshake) {
  const auto now = AddressAdmission::Clock::now();
  AddressVerdict verdict = AddressVerdict::Admitted;
  bool log = false;
  if (checkAccess && AccessDenied(state_, peer)) {
    verdict = AddressVerdict::Denied;
    log = admission_.NoteRefusal(peer, verdict, now);
  } else if (memoryLimit_ > 0 && MemoryInUse() > memoryLimit_) {
    verdict = AddressVerdict::MemoryFull;
    log = admission_.NoteRefusal(peer, verdict, now);
  } else {
    auto decision = admission_.Admit(peer, now);
    if (decision.Verdict == AddressVerdict::Admitted && handshake) {
      const auto begun = handshakes_.Begin(peer, now, *handshake);
      if (begun != HandshakeGate::Verdict::Begun) {
        // The address's own place goes back with the refused connection.
        verdict = begun == HandshakeGate::Verdict::Busy ? AddressVerdict::HandshakesBusy
                                                        : AddressVerdict::HandshakesTooFast;
        log = admission_.NoteRefusal(peer, verdict, now);
      }
    }
    if (verdict == AddressVerdict::Admitted) {
      if (decision.Verdict == AddressVerdict::Admitted) return std::move(decision.Ticket);
      verdict = decision.Verdict;
      log = decision.LogRefusal;
    }
  }
  if (log) state_.Log.WriteLog(AddressRefusalText(verdict, DottedAddress(peer), admission_.Limits()));
  return std::nullopt;
}

std::size_t SessionHub::MemoryInUse() const {
  return TlsMemoryBytes() + outputBudget_.Total() + inputBudget_.Total();
}

SessionHub::SessionHub(asio::io_context& io, ServerState& state)
    : io_(io),
      state_(state),
      admission_(AddressLimits{state.Config.ConnectionsPerAddress,
                               double(state.Config.ConnectionRatePerAddress),
                               double(state.Config.ConnectionBurstPerAddress)}),
      handshakes_(HandshakeLimits{state.Config.TlsHandshakes, state.Config.TlsHandshakesPerAddress,
                                  double(state.Config.TlsHandshakeRate)}),
      memoryLimit_(static_cast<std::size_t>(state.Config.MemoryMiB) << 20),
      coalesceTimer_(io) {
  state.SetBroadcaster(this);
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

SessionHub::~SessionHub() {
  if (state_.broadcaster() == this) state_.SetBroadcaster(nullptr);
}

void SessionHub::Broadcast(const Frame& frame) {
  if (newsReaders_ == 0) return;
  newsLog_.AppendBroadcast(frame, newsReaders_);
  if (handling_) handling_->NewsForHandler();
  newsWaiting_ = true;
  PostEndOfTurn();
}

void SessionHub::Register(TUser* session) {
  session->nextSession_ = firstSession_;
  if (firstSession_) firstSession_->previousSession_ = session;
  firstSession_ = session;
}

void SessionHub::Unregister(TUser* session) {
  (session->previousSession_ ? session->previousSession_->nextSession_ : firstSession_) =
      session->nextSession_;
  if (session->nextSession_) session->nextSession_->previousSession_ = session->previousSession_;
  session->previousSession_ = session->nextSession_ = nullptr;
}

void SessionHub::AwaitRecords(uint64_t ticket, std::shared_ptr<TUser> session) {
  diskWaiters_.emplace_back(ticket, std::move(session));
}

void SessionHub::QueueFlush(std::shared_ptr<TUser> session) {
  flushList_.push_back(std::move(session));
  PostEndOfTurn();
}

void SessionHub::CloseAtEndOfTurn(std::shared_ptr<TUser> session) {
  marked_.push_back(std::move(session));
  PostEndOfTurn();
}

void SessionHub::PostEndOfTurn() {
  if (endOfTurnPosted_) return;
  endOfTurnPosted_ = true;
  asio::post(io_, [this] { EndOfTurn(); });
}

bool SessionHub::TurnRanLong() {
  const auto now = std::chrono::steady_clock::now();
  if (turnBegan_ == std::chrono::steady_clock::time_point{}) turnBegan_ = now;
  return now - turnBegan_ > kLongTurn;
}

// The marked connections close first: their clean-ups tell others, and that
// news goes out with the rest of the turn's output.
void SessionHub::EndOfTurn() {
  endOfTurnPosted_ = false;
  turnBegan_ = {};
  CloseMarked();
  state_.Log.Flush();  // what this turn logged is on file before its answers go out
  FlushTurn();
}

void SessionHub::CloseMarked() {
  // A clean-up may mark more connections (a queue its news overflows): they
  // are closed in the same pass.
  for (std::size_t i = 0; i < marked_.size(); ++i) marked_[i]->FinishHardClose();
  marked_.clear();
}

namespace {
constexpr std::size_t kCoalesceFrom = 128;  // connections written in one turn
// Connections are flushed for this long per handler, then reads go on: a slice
// of a few hundred takes tens of milliseconds late in a storm (each sends the
// news of hundreds of logins), which a bystander's text would wait for.
constexpr auto kCoalesceSlice = std::chrono::microseconds(1500);
constexpr auto kMinCoalesceDelay = std::chrono::milliseconds(5);
constexpr auto kMaxCoalesceDelay = std::chrono::milliseconds(200);
}  // namespace

// An answer takes its connection's broadcast news along; the news alone waits
// for the coalesced flush when it reaches many connections.
void SessionHub::FlushTurn() {
  flushing_.swap(flushList_);
  const bool coalesce = flushing_.size() >= kCoalesceFrom;
  for (const auto& user : flushing_) {
    if (!coalesce || !user->OnlyNewsWaiting()) {
      user->FlushWithNews();
    } else {
      if (!user->Coalescing()) coalesced_.push_back(user);
      user->HoldForCoalescedFlush();
    }
  }
  flushing_.clear();
  if (newsWaiting_ && newsReaders_ < kCoalesceFrom) {
    newsWaiting_ = false;
    FlushAllNews();
  }
  if ((!coalesced_.empty() || newsWaiting_) && !coalescing_) ArmCoalesceTimer();
}

// A flush closes nobody at once (a failed write marks its connection for the
// end of the turn), so the list holds still meanwhile.
void SessionHub::FlushAllNews() {
  for (TUser* session = firstSession_; session; session = session->nextSession_)
    if (session->NewsBehind()) session->FlushWithNews();
}

void SessionHub::CollectNewsReaders() {
  newsWaiting_ = false;
  for (TUser* session = firstSession_; session; session = session->nextSession_)
    if (session->NewsBehind() && !session->Coalescing())
      coalescedFlushing_.push_back(session->shared_from_this());
}

// Waiting four times as long as the last coalesced flush took keeps those
// flushes to a fifth of the loop's time, however many connections there are.
void SessionHub::ArmCoalesceTimer() {
  coalescing_ = true;
  coalesceTimer_.expires_after(std::clamp<std::chrono::steady_clock::duration>(
      4 * lastCoalescedFlush_, kMinCoalesceDelay, kMaxCoalesceDelay));
  coalesceTimer_.async_wait([this](const error_code& error) {
    if (error) return;
    coalescedFlushing_.swap(coalesced_);
    if (newsWaiting_) CollectNewsReaders();
    FlushCoalesced();
  });
}

void SessionHub::FlushCoalesced() {
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (coalescedNext_ < coalescedFlushing_.size() && now - start < kCoalesceSlice) {
    coalescedFlushing_[coalescedNext_++]->CoalescedFlush();
    now = std::chrono::steady_clock::now();
  }
  coalescedFlushTime_ += now - start;
  if (coalescedNext_ < coalescedFlushing_.size()) {
    asio::post(io_, [this] { FlushCoalesced(); });
    return;
  }
  coalescedFlushing_.clear();
  coalescedNext_ = 0;
  lastCoalescedFlush_ = std::exchange(coalescedFlushTime_, {});
  coalescing_ = false;
  if (!coalesced_.empty() || newsWaiting_) ArmCoalesceTimer();
}

void SessionHub::ScheduleBudgetCheck() {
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

void SessionHub::CloseHandshakes() {
  std::vector<std::shared_ptr<TUser>> handshaking;
  for (TUser* session = firstSession_; session; session = session->nextSession_)
    if (session->Life() == SessionLife::Handshaking) handshaking.push_back(session->shared_from_this());
  for (const auto& session : handshaking) session->CloseHard();
}

void SessionHub::CloseSessions() {
  // Closing unregisters: the first is taken until none is left.
  while (TUser* session = firstSession_) {
    if (session->Life() == SessionLife::Closed) {
      Unregister(session);
    } else {
      session->Abandon();
    }
  }
  marked_.clear();
}

bool SessionHub::AllDrained() const {
  for (const TUser* session = firstSession_; session; session = session->nextSession_)
    if (!session->Drained()) return false;
  return true;
}

}  // namespace koru
