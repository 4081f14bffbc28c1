/*
 * Keeps a fixed set of kCount clients logged in to one room; they send stamped texts at a steady
 * pace and record the latency of the texts they receive from each other. Ready opens every
 * connection and runs the engine until all have joined, a fault occurs or the time limit passes.
 * The engine's callbacks move each connection through Greeting, LoggingIn, Joining and Ready. The
 * texts are then driven either by Step from the caller's loop or by StartOwnLoop on a thread of
 * its own, which Stop and Close end, and only the first fault is kept.
 */
#include "bystanders.h"

#include <cerrno>
#include <cstring>

#include "scenarios.h"

namespace korubench {

namespace {
constexpr int kTickUs = 1000;  // the own loop's wait when nothing comes: a text is due every 10 ms
}  // namespace

Bystanders::Bystanders(const Options& o, const Dialect& d, unsigned run, uint32_t serialBase)
    : d_(d),
      engine_(d, o.Host, o.Port, *this, o.Via, o.CaFile),
      run_(run),
      serialBase_(serialBase),
      room_(d.RoomName(0)) {}

Bystanders::~Bystanders() {
  Stop();
}

bool Bystanders::Ready(uint64_t limitNs) {
  conns_.resize(kCount);
  for (int i = 0; i < kCount; ++i) {
    Conn& c = conns_[static_cast<std::size_t>(i)];
    c.Index = i;
    // Each connection gets its own serial counted up from serialBase_; a failed open stops at once
    // with errno as the fault.
    if (!engine_.Open(c, serialBase_ + static_cast<uint32_t>(i))) {
      Fault(std::strerror(errno));
      return false;
    }
  }
  engine_.Run(
      NowNs() + limitNs, [&] { return ready_ == kCount || !error_.empty(); }, [](uint64_t) {});
  // A timeout becomes a fault, so the return value alone says whether every bystander is ready.
  if (ready_ < kCount && error_.empty()) Fault("bystanders not ready");
  return error_.empty();
}

void Bystanders::StartOwnLoop() {
  thread_ = std::thread([this] {
    // Bounded by the storm, which stops it; the deadline is only a guard.
    engine_.Run(
        NowNs() + 3600ull * 1000000000ull, [&] { return stop_.load(std::memory_order_relaxed); },
        [&](uint64_t now) { Talk(now); }, kTickUs);
  });
}

void Bystanders::Step(uint64_t now) {
  engine_.Poll();
  Talk(now);
}

void Bystanders::Stop() {
  stop_ = true;
  // Stop runs from both Close and the destructor, so the join happens only while a thread is
  // joinable.
  if (thread_.joinable()) thread_.join();
}

void Bystanders::Close() {
  Stop();
  for (auto& c : conns_) engine_.Close(c, true);
}

void Bystanders::Talk(uint64_t now) {
  // nextText_ allows one text per kGapNs for the whole group, and texts_ picks the sender in turn.
  if (!talking_.load(std::memory_order_relaxed) || now < nextText_ || conns_.empty()) return;
  nextText_ = now + kGapNs;
  Conn& c = conns_[texts_++ % conns_.size()];
  // A closed connection loses its turn but still uses up the slot.
  if (c.Fd < 0) return;
  text_.clear();
  AppendStamp(text_, Stamp{static_cast<uint32_t>(c.Index), c.Sequence++, now}, 32);
  d_.AppendRoomText(c.Out, room_, text_);
  engine_.Flush(c);
}

void Bystanders::Login(Conn& c) {
  c.State = ConnState::LoggingIn;
  d_.AppendLogin(c.Out, Nickname('b', run_, static_cast<unsigned>(c.Index)));
  engine_.Flush(c);
}

void Bystanders::OnConnected(Conn& c) {
  if (d_.GreetsFirst()) {
    c.State = ConnState::Greeting;
  } else {
    Login(c);
  }
}

void Bystanders::OnEvent(Conn& c, const Event& e, uint64_t now) {
  switch (e.Kind) {
    case EventKind::Greeting:
      if (c.State == ConnState::Greeting) Login(c);
      break;
    case EventKind::LoggedIn:
      if (c.State != ConnState::LoggingIn) break;
      c.State = ConnState::Joining;
      d_.AppendJoin(c.Out, room_);
      engine_.Flush(c);
      break;
    case EventKind::Joined:
      if (c.State != ConnState::Joining) break;
      c.State = ConnState::Ready;
      ++ready_;
      break;
    case EventKind::RoomText:
      // A bystander's own texts are not measured; a stamp later than now is recorded as 0.
      if (const auto stamp = ReadStamp(e.Payload); stamp && stamp->Sender != static_cast<uint32_t>(c.Index))
        latency_.Record(now > stamp->SentNs ? now - stamp->SentNs : 0);
      break;
    case EventKind::LoginRefused:
    case EventKind::JoinRefused:
    case EventKind::Disconnected:
      // Any refusal or disconnect fails the whole group, because every bystander is needed.
      Fault("bystander refused or disconnected");
      break;
    default:
      break;
  }
}

void Bystanders::OnFailed(Conn&, int error) {
  Fault(std::string("bystander: ") + (error == 0 ? "closed by the server" : std::strerror(error)));
}

void Bystanders::Fault(const std::string& what) {
  if (error_.empty()) error_ = what;
}

}  // namespace korubench
