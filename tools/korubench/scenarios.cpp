/*
 * Runs the benchmark scenarios against a chat server: fanout and slow reader drive a RoomLoad,
 * while connect and storm drive a ConnectLoad. Each load owns an Engine and receives its callbacks
 * as the Handler. Each Run function waits for the server to go idle, builds the load, runs its
 * phases in a fixed order, then collects figures into a Report and prints it. A phase is a
 * blocking engine_.Run loop with a deadline, a done predicate and a per-round step that opens
 * connections or sends texts. The Handler callbacks move each Conn through greeting, login and
 * join, and update the counters those predicates read. CpuWatch brackets a phase and turns the CPU
 * nanoseconds of the server and of this process into percent of one core.
 */
#include "scenarios.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bystanders.h"
#include "engine.h"
#include "measure.h"
#include "report.h"

namespace korubench {
namespace {

// Every time in this file is a NowNs nanosecond stamp, so a second is this many units.
constexpr uint64_t kSecond = 1000000000ull;
// During RoomLoad::Setup, at most this many clients are opened but not yet ready at once.
constexpr int kSetupWindow = 4;

// Truncates toward zero: 0.5 s gives 500000000 ns.
uint64_t Seconds(double s) {
  return static_cast<uint64_t>(s * 1e9);
}
double ToSeconds(uint64_t ns) {
  return static_cast<double>(ns) / 1e9;
}
double Micros(uint64_t ns) {
  return static_cast<double>(ns) / 1e3;
}

// Builds the digits most significant first. Because the do-while runs once, 0 gives "0". For
// example, 1295 = 35*36+35 gives "zz".
std::string Base36(unsigned v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v > 0);
  return s;
}

// CPU time of the server and of this process over an interval.
struct CpuWatch {
  // Server 0 means no server pid was given. ServerShare then stays -1, as it also does when the
  // server's CPU cannot be read at Stop.
  pid_t Server = 0;
  uint64_t StartNs = 0, ServerStart = 0, OwnStart = 0;
  double ServerShare = -1, OwnShare = 0;

  // Must be called before Stop. A failed read of the server's CPU counts as a start of 0.
  void Start() {
    StartNs = NowNs();
    ServerStart = Server ? ReadCpuNs(Server).value_or(0) : 0;
    OwnStart = OwnCpuNs();
  }
  void Stop() {
    // Gives percent of one core: 1.5 s of CPU over a 3 s wall gives 50.
    const double wall = static_cast<double>(NowNs() - StartNs);
    if (wall <= 0) return;
    if (Server)
      if (auto cpu = ReadCpuNs(Server)) ServerShare = 100.0 * static_cast<double>(*cpu - ServerStart) / wall;
    OwnShare = 100.0 * static_cast<double>(OwnCpuNs() - OwnStart) / wall;
  }
};

// Waits until the server's CPU use falls below a tenth of a core (it may still
// be cleaning up after an earlier run), at most `limit` seconds.
void WaitForIdleServer(pid_t server, double limit) {
  // With no pid there is nothing to wait for.
  if (!server) return;
  const uint64_t end = NowNs() + Seconds(limit);
  auto last = ReadCpuNs(server);
  // If the first read fails, the loop never runs and the function returns at once.
  while (last && NowNs() < end) {
    usleep(200000);
    auto now = ReadCpuNs(server);
    if (!now) return;
    // 20000000 ns of CPU within a 200 ms sleep is a tenth of a core, so anything less counts as
    // idle.
    if (*now - *last < 20000000ull) return;
    last = now;
  }
}

// An error of 0 means the connection ended without an errno, that is, an orderly close by the
// peer.
const char* ErrorName(int error) {
  return error == 0 ? "closed by the server" : std::strerror(error);
}

void PrintReport(const char* title, const Report& report) {
  std::printf("%s\n%s%s\n", title, report.Table().c_str(), report.Line().c_str());
  std::fflush(stdout);
}

// Clients in rooms, every one of them connected, logged in and joined, then
// sending room texts stamped with their send time.
class RoomLoad final : public Handler {
 public:
  // Lays clients out room by room: client i is in room i / Members. A slowIndex of -1 means there
  // is no slow reader.
  RoomLoad(const Options& o, const Dialect& d, int slowIndex)
      : o_(o), d_(d), engine_(d, o.Host, o.Port, *this, o.Via, o.CaFile), slow_(slowIndex) {
    const int total = o.Rooms * o.Members;
    conns_.resize(static_cast<std::size_t>(total));
    observer_.resize(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
      Conn& c = conns_[static_cast<std::size_t>(i)];
      c.Index = i;
      c.Room = i / o.Members;
      // The slow reader never sends, so it has no texts in flight to acknowledge.
      c.Talks = i != slow_;
      // The next member of the room (not the slow reader) tells the sender that its text went round.
      int next = i;
      // Steps cyclically through the members of the same room, skipping the slow reader and the
      // client itself. For example, with Members 4, client 7 in room 1 wraps to 4; if 4 is the
      // slow reader, it moves on to 5.
      do next = c.Room * o.Members + (next - c.Room * o.Members + 1) % o.Members;
      while (next == slow_ || next == i);
      observer_[static_cast<std::size_t>(i)] = next;
    }
    for (int r = 0; r < o.Rooms; ++r) roomNames_.push_back(d.RoomName(r));
    // This is how many copies of each text are expected: every member but the sender, less one
    // when a slow reader exists. Measure's drain and the lost figure rely on it.
    receivers_ = o.Members - 1 - (slow_ >= 0 ? 1 : 0);
    // The value is kept under 36^3, so it fits the three base-36 digits that Nickname pads to.
    run_ = static_cast<unsigned>(getpid()) % (36u * 36u * 36u);
  }

  const std::string& Error() const { return error_; }

  // Connects, logs in and joins every client, a few at a time: a server with a
  // short listen backlog drops the handshakes of larger bursts for a second or more.
  bool Setup() {
    // A single deadline covers the whole setup. The done predicate also ends the loop as soon as
    // error_ is set.
    const uint64_t deadline = NowNs() + Seconds(o_.SetupTimeout);
    const int total = static_cast<int>(conns_.size());
    int opened = 0;
    const bool finished = engine_.Run(
        deadline, [&] { return ready_ == total || !error_.empty(); },
        [&](uint64_t) {
          // opened - ready_ is the number of handshakes in progress. With 10 clients ready, at
          // most 14 have been opened.
          while (opened < total && opened - ready_ < kSetupWindow && error_.empty()) {
            Conn& c = conns_[static_cast<std::size_t>(opened)];
            if (!engine_.Open(c, static_cast<uint32_t>(opened), c.Index == slow_ ? 4096 : 0))
              error_ = "connect failed: " + std::string(std::strerror(errno));
            ++opened;
          }
        });
    if (!finished && error_.empty()) {
      error_ =
          "setup timed out: " + std::to_string(ready_) + " of " + std::to_string(total) + " clients ready";
      // Counts clients by the integer value of their ConnState. The message reads slots 1 to 4.
      int states[8] = {};
      for (const auto& c : conns_) ++states[static_cast<int>(c.State)];
      error_ += " (connecting " + std::to_string(states[1]) + ", awaiting greeting " +
                std::to_string(states[2]) + ", logging in " + std::to_string(states[3]) + ", joining " +
                std::to_string(states[4]) + ")";
    }
    if (!error_.empty()) return false;
    // Let the join announcements drain before measuring.
    const uint64_t quietEnd = NowNs() + 20 * kSecond;
    engine_.Run(
        quietEnd, [&] { return NowNs() - engine_.LastInputNs() > 300000000ull; }, [](uint64_t) {});
    return true;
  }

  // The measurement: warm-up, then `phases` phases of o.Duration each; the slow
  // reader stops reading at the start of phase 1. Afterwards the sends stop and
  // what is still under way may arrive for five seconds.
  void Measure(int phases, CpuWatch& cpu) {
    const uint64_t t0 = NowNs();
    start_ = t0;
    // Sends start at t0, but only deliveries received in [measureStart_, measureEnd_) are timed
    // and counted per phase.
    measureStart_ = t0 + Seconds(o_.Warmup);
    phaseLength_ = Seconds(o_.Duration);
    measureEnd_ = measureStart_ + phaseLength_ * static_cast<uint64_t>(phases);
    phaseDeliveries_.assign(static_cast<std::size_t>(phases), 0);
    // Gives one slot per started second of measurement, plus one. For example, Duration 2.5 with 2
    // phases gives 6 slots.
    perSecond_.assign(static_cast<std::size_t>(std::ceil(o_.Duration * phases)) + 1, 0);
    sending_ = true;
    // In closed loop this queues every talker, so the first Send fills each window. In open loop,
    // Send only uses queued_ for flushing.
    for (auto& c : conns_)
      if (c.Talks) Queue(c);
    bool cpuStarted = false;
    bool slowStopped = false;
    uint64_t nextSample = measureStart_;
    // Open loop: wake for every text that falls due, up to once in 100 us.
    const int tickUs = o_.Rate > 0 ? static_cast<int>(std::clamp(1e6 / o_.Rate, 100.0, 1000.0)) : 5000;
    engine_.Run(
        measureEnd_ + kSecond, [&] { return NowNs() >= measureEnd_ || !error_.empty(); },
        [&](uint64_t now) {
          // CPU is measured from the end of warm-up, not from t0.
          if (!cpuStarted && now >= measureStart_) {
            cpu.Start();
            cpuStarted = true;
          }
          // The slow reader reads through phase 0 and stops at the start of phase 1, so the two
          // phases can be compared.
          if (slow_ >= 0 && !slowStopped && now >= measureStart_ + phaseLength_) {
            engine_.SetReading(conns_[static_cast<std::size_t>(slow_)], false);
            slowStopped = true;
          }
          // Samples the server's RSS about once a second from measureStart_. A failed read skips
          // that sample.
          if (o_.ServerPid && now >= nextSample) {
            if (auto rss = ReadRssKb(o_.ServerPid)) {
              rssSamples_.push_back(*rss);
              maxRssKb_ = std::max(maxRssKb_, *rss);
            }
            nextSample += kSecond;
          }
          Send(now);
        },
        tickUs);
    cpu.Stop();
    sending_ = false;
    const uint64_t drainEnd = NowNs() + 5 * kSecond;
    // Drains until every expected copy of every text sent has arrived, or for 5 s.
    engine_.Run(
        drainEnd, [&] { return delivered_ >= sent_ * static_cast<uint64_t>(receivers_); }, [](uint64_t) {});
    if (o_.ServerPid) finalRssKb_ = ReadRssKb(o_.ServerPid).value_or(0);
  }

  // After the measurement: does the slow reader still have a connection?
  // Reads what it was sent for up to three seconds.
  bool SlowReaderWasDropped() {
    // Requires a slow reader (slow_ >= 0). Only RunSlowReader calls this.
    Conn& s = conns_[static_cast<std::size_t>(slow_)];
    if (s.Fd < 0) return true;
    // Reading resumes so that a close the server already made shows up as Disconnected or a
    // failure.
    engine_.SetReading(s, true);
    engine_.Run(
        NowNs() + 3 * kSecond, [&] { return s.Fd < 0 || slowDropped_; }, [](uint64_t) {});
    return s.Fd < 0 || slowDropped_;
  }

  void AddFigures(Report& r, const CpuWatch& cpu) const {
    // The measured time is one phase length per phase. Warm-up and drain are not counted.
    const double seconds = ToSeconds(phaseLength_ * phaseDeliveries_.size());
    r.Add("sent", std::to_string(sent_), "room texts sent");
    // sentMeasured_ counts texts by their stamp time, which in open loop is the due time.
    r.Add("sent_per_s", static_cast<double>(sentMeasured_) / seconds, 0, "room texts sent per second");
    r.Add("deliveries", std::to_string(measured_), "deliveries measured");
    r.Add("deliveries_per_s", static_cast<double>(measured_) / seconds, 0, "deliveries per second");
    r.Add("p50_us", Micros(histogram_.Percentile(0.50)), 1, "latency p50 (us)");
    r.Add("p99_us", Micros(histogram_.Percentile(0.99)), 1, "latency p99 (us)");
    r.Add("max_us", Micros(histogram_.Max()), 1, "latency max (us)");
    // The shortfall includes copies of warm-up texts and copies still missing after the drain. It
    // is clamped so it never goes below zero.
    const uint64_t expected = sent_ * static_cast<uint64_t>(receivers_);
    r.Add("lost", std::to_string(expected > delivered_ ? expected - delivered_ : 0), "deliveries lost");
    r.Add("unreadable", std::to_string(unreadable_));
    // Only the open loop can skip texts.
    if (o_.Rate > 0) r.Add("not_sent", std::to_string(skipped_), "texts not sent (server too slow)");
    r.Add("server_cpu_pct", cpu.ServerShare, 1, "server CPU (% of a core)");
    r.Add("client_cpu_pct", cpu.OwnShare, 1, "load generator CPU (% of a core)");
    if (o_.ServerPid) r.Add("server_rss_kb", std::to_string(finalRssKb_), "server resident memory (kB)");
  }

  const std::vector<uint64_t>& PhaseDeliveries() const { return phaseDeliveries_; }
  const std::vector<uint64_t>& PerSecond() const { return perSecond_; }
  long MaxRssKb() const { return maxRssKb_; }
  const std::vector<long>& RssSamples() const { return rssSamples_; }
  double PhaseSeconds() const { return ToSeconds(phaseLength_); }

  // Handler
  void OnConnected(Conn& c) override {
    // Dialects that greet first wait for the Greeting event before logging in.
    if (d_.GreetsFirst()) {
      c.State = ConnState::Greeting;
    } else {
      Login(c);
    }
  }

  // Each step checks the current state, so an event that arrives in another state is ignored and
  // each step runs at most once.
  void OnEvent(Conn& c, const Event& e, uint64_t now) override {
    switch (e.Kind) {
      case EventKind::RoomText:
        OnRoomText(c, e.Payload, now);
        break;
      case EventKind::Greeting:
        if (c.State == ConnState::Greeting) Login(c);
        break;
      case EventKind::LoggedIn:
        if (c.State == ConnState::LoggingIn) {
          c.State = ConnState::Joining;
          d_.AppendJoin(c.Out, roomNames_[static_cast<std::size_t>(c.Room)]);
          engine_.Flush(c);
        }
        break;
      case EventKind::Joined:
        if (c.State == ConnState::Joining) {
          c.State = ConnState::Ready;
          // ready_ drives Setup's done predicate and its open window.
          ++ready_;
        }
        break;
      case EventKind::LoginRefused:
        Fault(c, "login refused");
        break;
      case EventKind::JoinRefused:
        Fault(c, "join refused");
        break;
      case EventKind::Disconnected:
        // start_ is set only by Measure, so a slow reader lost during setup is still a fault.
        if (c.Index == slow_ && start_) {
          SlowDropped();
        } else {
          Fault(c, "disconnected by the server");
        }
        break;
      default:
        break;
    }
  }

  void OnFailed(Conn& c, int error) override {
    if (c.Index == slow_ && start_) {
      SlowDropped();
      return;
    }
    Fault(c, ErrorName(error));
  }

  // Seconds from the slow reader's last read to the end of its connection.
  double SlowDroppedAfter() const {
    // Returns -1 if the slow reader was never dropped. Otherwise the time counts from the start of
    // phase 1: with measureStart_ at 5 s, phases of 10 s and a drop at 17.5 s, it gives 2.5.
    return slowDroppedNs_ ? ToSeconds(slowDroppedNs_ - (measureStart_ + phaseLength_)) : -1;
  }

 private:
  void Login(Conn& c) {
    c.State = ConnState::LoggingIn;
    // The client index makes each nickname distinct within a run. The letter depends on the
    // dialect.
    d_.AppendLogin(c.Out, Nickname(d_.GreetsFirst() ? 'k' : 'i', run_, static_cast<unsigned>(c.Index)));
    engine_.Flush(c);
  }

  void SlowDropped() {
    // Keeps the time of the first drop only.
    if (!slowDropped_) slowDroppedNs_ = NowNs();
    slowDropped_ = true;
  }

  void Fault(Conn& c, const std::string& what) {
    // Keeps only the first fault. A non-empty error_ ends the run loops through their predicates.
    if (error_.empty()) error_ = "client " + std::to_string(c.Index) + ": " + what;
  }

  void Queue(Conn& c) {
    // The Queued flag keeps each connection in queued_ at most once, and closed connections are
    // left out.
    if (c.Queued || c.Fd < 0) return;
    c.Queued = true;
    queued_.push_back(&c);
  }

  // The stamp carries the sender index, a per-connection sequence number and the send time, with
  // o_.TextSize passed as the size. InFlight counts texts its observer has not yet seen.
  void Compose(Conn& c, uint64_t sentNs) {
    text_.clear();
    AppendStamp(text_, Stamp{static_cast<uint32_t>(c.Index), c.Sequence++, sentNs},
                static_cast<std::size_t>(o_.TextSize));
    d_.AppendRoomText(c.Out, roomNames_[static_cast<std::size_t>(c.Room)], text_);
    ++c.InFlight;
    ++sent_;
    if (sentNs >= measureStart_ && sentNs < measureEnd_) ++sentMeasured_;
  }

  void Send(uint64_t now) {
    if (!sending_) return;
    if (o_.Rate > 0) {
      // Open loop: the texts due by now, round robin over the talkers, each
      // stamped with its due time so that a late send counts as latency.
      const auto due = static_cast<uint64_t>(ToSeconds(now - start_) * o_.Rate);
      std::size_t passed = 0;  // connections looked at since the last send
      // passed resets on every talker found, so a full lap with no talker able to send ends the
      // round instead of looping forever.
      while (scheduled_ < due && passed < conns_.size()) {
        Conn& c = conns_[static_cast<std::size_t>(nextTalker_)];
        nextTalker_ = (nextTalker_ + 1) % static_cast<int>(conns_.size());
        ++passed;
        if (!c.Talks || c.Fd < 0) continue;
        passed = 0;
        // The due time of the scheduled_-th text: the 2500th at Rate 1000 is start_ + 2.5 s.
        // Sending it later adds to its latency.
        const uint64_t dueNs =
            start_ + static_cast<uint64_t>(static_cast<double>(scheduled_) / o_.Rate * 1e9);
        ++scheduled_;
        // The slot is still used up, since scheduled_ has already advanced, but no text is written
        // for it.
        if (c.Out.size() > (1u << 20)) {
          ++skipped_;  // the server does not keep up; don't queue without bound
          continue;
        }
        Compose(c, dueNs);
        Queue(c);
      }
      // Flushes each connection once per round, after all its due texts have been composed.
      for (Conn* c : queued_) {
        c->Queued = false;
        engine_.Flush(*c);
      }
      queued_.clear();
      return;
    }
    // Closed loop: refill every sender whose texts went round.
    for (Conn* c : queued_) {
      c->Queued = false;
      if (c->Fd < 0) continue;
      while (c->InFlight < static_cast<uint32_t>(o_.Window)) Compose(*c, now);
      engine_.Flush(*c);
    }
    queued_.clear();
  }

  void OnRoomText(Conn& receiver, std::string_view text, uint64_t now) {
    const auto stamp = ReadStamp(text);
    // A stamp that cannot be read, or that names a sender out of range, is counted and otherwise
    // ignored.
    if (!stamp || stamp->Sender >= conns_.size()) {
      ++unreadable_;
      return;
    }
    if (stamp->Sender == static_cast<uint32_t>(receiver.Index)) return;  // the own text coming back
    Conn& sender = conns_[stamp->Sender];
    // Only the sender's observer decrements InFlight, so each text is acknowledged at most once,
    // by one receiver.
    if (observer_[stamp->Sender] == receiver.Index && sender.InFlight > 0) {
      --sender.InFlight;
      if (sending_ && o_.Rate <= 0) Queue(sender);
    }
    // The slow reader is never an observer. Its copies are neither counted nor timed.
    if (receiver.Index == slow_) return;
    ++delivered_;
    if (now >= measureStart_ && now < measureEnd_) {
      ++measured_;
      histogram_.Record(now > stamp->SentNs ? now - stamp->SentNs : 0);
      // For example, with 10 s phases, a delivery 13 s after measureStart_ falls in phase 1.
      const auto phase = static_cast<std::size_t>((now - measureStart_) / phaseLength_);
      ++phaseDeliveries_[phase];
      ++perSecond_[static_cast<std::size_t>((now - measureStart_) / kSecond)];
    }
  }

  const Options& o_;
  const Dialect& d_;
  Engine engine_;
  std::vector<Conn> conns_;  // sized once, so addresses stay put: the engine keeps pointers
  // Indexed by sender. Gives the receiver whose receipt acknowledges that sender's texts.
  std::vector<int> observer_;
  std::vector<std::string> roomNames_;
  // Connections to flush in open loop, or to refill in closed loop, at the next Send.
  std::vector<Conn*> queued_;
  std::string text_;
  std::string error_;
  int slow_ = -1;
  int receivers_ = 0;
  unsigned run_ = 0;
  int ready_ = 0;
  bool sending_ = false;
  bool slowDropped_ = false;
  uint64_t slowDroppedNs_ = 0;
  // phaseLength_ starts at 1, not 0, because it is a divisor.
  uint64_t start_ = 0, measureStart_ = 0, measureEnd_ = 0, phaseLength_ = 1;
  uint64_t sent_ = 0, sentMeasured_ = 0, delivered_ = 0, measured_ = 0, unreadable_ = 0;
  uint64_t scheduled_ = 0, skipped_ = 0;
  int nextTalker_ = 0;
  std::vector<uint64_t> phaseDeliveries_;
  std::vector<uint64_t> perSecond_;
  std::vector<long> rssSamples_;
  long maxRssKb_ = 0, finalRssKb_ = 0;
  LatencyHistogram histogram_;
};

// These fields open every report; label is added only when set.
void AddCommon(Report& r, const Options& o, const Dialect& d) {
  r.Add("scenario", ScenarioName(o.Kind));
  r.Add("protocol", std::string(d.Name()));
  r.Add("transport", TransportName(o.Via));
  if (!o.Label.empty()) r.Add("label", o.Label);
}

void AddRoomShape(Report& r, const Options& o) {
  r.Add("rooms", std::to_string(o.Rooms), "rooms");
  r.Add("members", std::to_string(o.Members), "members per room");
  r.Add("mode", o.Rate > 0 ? "open" : "closed", "load");
  if (o.Rate > 0)
    r.Add("rate", o.Rate, 0, "offered room texts per second");
  else
    r.Add("window", std::to_string(o.Window), "texts in flight per sender");
  r.Add("size", std::to_string(o.TextSize));
}

// Writes the error to stderr and a one-line report carrying it to stdout, and returns exit status
// 1.
int Failed(const Options& o, const Dialect& d, const std::string& error) {
  std::fprintf(stderr, "korubench: %s\n", error.c_str());
  Report r;
  AddCommon(r, o, d);
  r.Add("error", error);
  std::printf("%s\n", r.Line().c_str());
  return 1;
}

// Connect+login attempts, each closed as soon as the login is accepted, and
// then a set of held connections for the memory figure.
class ConnectLoad final : public Handler {
 public:
  ConnectLoad(const Options& o, const Dialect& d)
      : o_(o), d_(d), engine_(d, o.Host, o.Port, *this, o.Via, o.CaFile, o.ResumeTls) {
    run_ = static_cast<unsigned>(getpid()) % (36u * 36u * 36u);
  }

  // Keeps up to InFlight connect+login attempts running until Duration ends or Logins attempts
  // have been made. Each accepted login closes its connection and returns it for reuse. The phase
  // ends when nothing is active, at most 5 s after the end.
  void RatePhase() {
    const uint64_t start = NowNs();
    const uint64_t end = start + Seconds(o_.Duration);
    uint64_t last = start;
    engine_.Run(
        end + 5 * kSecond, [&] { return active_ == 0 && (NowNs() >= end || attempts_ >= o_.Logins); },
        [&](uint64_t now) {
          // Connections finished in callbacks since the last round become available here for the
          // next Start calls.
          for (Conn* c : released_) pool_.push_back(c);
          released_.clear();
          while (now < end && active_ < o_.InFlight && attempts_ < o_.Logins) Start();
          // Tracking the last login means elapsed_ ends at that login, not at the end of the
          // drain.
          if (logins_ > 0) last = lastLoginNs_;
        });
    unfinished_ = active_;
    // Measures from start to the last completed login. With no logins, it measures to now.
    elapsed_ = ToSeconds((logins_ > 0 ? last : NowNs()) - start);
    // Closes every connection ever created, pooled ones included.
    for (auto& c : conns_) engine_.Close(*c, true);
  }

  // Builds the held set in two steps: first every connection is made and
  // admitted, a few connects at a time (a short listen backlog drops the
  // handshakes of larger bursts); then they log in, many at a time. A server
  // that tells every connection about every login can then send each of them
  // the news of many logins at once.
  void HoldPhase() {
    // From here on, the callbacks count connections as held instead of finishing them.
    hold_ = true;
    const uint64_t start = NowNs();
    const uint64_t deadline = start + Seconds(o_.SetupTimeout);
    const int total = o_.Connections;
    int opened = 0;
    holdConns_.resize(static_cast<std::size_t>(total));
    engine_.Run(
        deadline, [&] { return admitted_ + holdFailures_ >= total; },
        [&](uint64_t) {
          // At most HoldWindow connections are opened but neither admitted nor failed.
          while (opened < total && opened - admitted_ - holdFailures_ < o_.HoldWindow) {
            Conn& c = holdConns_[static_cast<std::size_t>(opened)];
            c.Index = opened;
            // A failed open counts as settled, so the done predicate can still be met.
            if (!engine_.Open(c, static_cast<uint32_t>(opened))) {
              ++holdFailures_;
              if (firstHoldError_.empty()) firstHoldError_ = std::strerror(errno);
            }
            ++opened;
          }
        });
    connectSeconds_ = ToSeconds(NowNs() - start);
    const uint64_t loginStart = NowNs();
    std::size_t next = 0;
    int started = 0;
    // Shares the deadline of the connect step, so a slow connect step leaves less time for logins.
    engine_.Run(
        deadline, [&] { return next >= holdConns_.size() && loginsSettled_ >= started; },
        [&](uint64_t) {
          // Skips connections that are closed or not Idle, such as those already logged in by
          // OnConnected in dialects without a greeting.
          while (next < holdConns_.size() && started - loginsSettled_ < o_.LoginWindow) {
            Conn& c = holdConns_[next++];
            if (c.Fd < 0 || c.State != ConnState::Idle) continue;
            Login(c);
            ++started;
          }
        });
    loginSeconds_ = ToSeconds(NowNs() - loginStart);
    // What the logins announced to everybody drains before the memory is read.
    engine_.Run(
        NowNs() + 60 * kSecond, [&] { return NowNs() - engine_.LastInputNs() > kSecond; }, [](uint64_t) {});
  }

  // A login storm: every connection connects and logs in at once, InFlight
  // of them at a time, and stays. Done when every login is answered and the
  // announcements of the others have been read (a second without input).
  // Meanwhile the bystanders, in before the storm, talk; on a loop of their
  // own, or as a step of the storm's rounds when asked.
  void StormPhase(Bystanders& bystanders) {
    // If the bystanders are not ready within 30 s, no storm is run.
    if (!bystanders.Ready(30 * kSecond)) return;
    const bool ownLoop = o_.BystandersOwnLoop;
    if (ownLoop) bystanders.StartOwnLoop();
    hold_ = true;
    storm_ = true;
    const uint64_t start = NowNs();
    const uint64_t deadline = start + Seconds(o_.SetupTimeout);
    const int total = o_.Connections;
    int opened = 0;
    holdConns_.resize(static_cast<std::size_t>(total));
    engine_.Run(
        deadline, [&] { return held_ + holdFailures_ >= total; },
        [&](uint64_t now) {
          // When the bystanders have no loop of their own, they advance in each round of the storm
          // loop.
          if (!ownLoop) bystanders.Step(now);
          // The window counts connections opened but neither held nor failed.
          while (opened < total && opened - held_ - holdFailures_ < o_.InFlight) {
            Conn& c = holdConns_[static_cast<std::size_t>(opened)];
            c.Index = opened;
            if (!engine_.Open(c, static_cast<uint32_t>(opened))) {
              ++holdFailures_;
              if (firstHoldError_.empty()) firstHoldError_ = std::strerror(errno);
            }
            ++opened;
          }
        });
    // Measures from start until every connection is held or failed, or until the deadline.
    loginSeconds_ = ToSeconds(NowNs() - start);
    bystanders.Quiet();  // what they sent is still read
    engine_.Run(
        NowNs() + 120 * kSecond, [&] { return NowNs() - engine_.LastInputNs() > kSecond; },
        [&](uint64_t now) {
          if (!ownLoop) bystanders.Step(now);
        });
    // Ends at the last input rather than at the end of the quiet second. The max keeps the result
    // from going below zero.
    stormSeconds_ = ToSeconds(std::max(engine_.LastInputNs(), start) - start);
    bystanders.Stop();
  }

  void AddStormFigures(Report& r, const Bystanders& bystanders) const {
    r.Add("inflight", std::to_string(o_.InFlight), "connect+login attempts in flight");
    r.Add("users", std::to_string(o_.Connections), "users in the storm");
    r.Add("held", std::to_string(held_), "logged in and held");
    r.Add("hold_failures", std::to_string(holdFailures_), "failed");
    if (!firstHoldError_.empty()) r.Add("first_hold_error", firstHoldError_, "first of those failures");
    r.Add("logins_s", loginSeconds_, 2, "seconds until every login was answered");
    r.Add("storm_s", stormSeconds_, 2, "seconds until every announcement was read");
    const LatencyHistogram& latency = bystanders.Latency();
    r.Add("bystanders", o_.BystandersOwnLoop ? "own-loop" : "storm-loop", "where the bystanders are read");
    r.Add("bystander_texts", std::to_string(latency.Count()), "bystander deliveries timed");
    // Histogram values are nanoseconds; dividing by 1e6 gives milliseconds.
    r.Add("bystander_p50_ms", static_cast<double>(latency.Percentile(0.5)) / 1e6, 2,
          "bystander room text p50 (ms)");
    r.Add("bystander_p99_ms", static_cast<double>(latency.Percentile(0.99)) / 1e6, 2,
          "bystander room text p99 (ms)");
    r.Add("bystander_max_ms", static_cast<double>(latency.Max()) / 1e6, 2, "bystander room text max (ms)");
  }

  // The held set stays idle (still read) for the given time.
  void Settle(double seconds) {
    // The held connections are still read while the loop idles until end.
    const uint64_t end = NowNs() + Seconds(seconds);
    engine_.Run(
        end, [&] { return NowNs() >= end; }, [](uint64_t) {});
  }

  void CloseHeld() {
    for (auto& c : holdConns_) engine_.Close(c, true);
  }

  void AddRateFigures(Report& r) const {
    r.Add("inflight", std::to_string(o_.InFlight), "connect+login attempts in flight");
    r.Add("attempts", std::to_string(attempts_), "attempts");
    r.Add("logins", std::to_string(logins_), "logins completed");
    r.Add("logins_per_s", elapsed_ > 0 ? static_cast<double>(logins_) / elapsed_ : 0, 0,
          "connect+login per second");
    r.Add("login_p50_ms", static_cast<double>(latency_.Percentile(0.5)) / 1e6, 2, "connect+login p50 (ms)");
    r.Add("login_p99_ms", static_cast<double>(latency_.Percentile(0.99)) / 1e6, 2, "connect+login p99 (ms)");
    r.Add("refused", std::to_string(refused_), "refused");
    r.Add("reset", std::to_string(reset_), "reset");
    r.Add("other_failures", std::to_string(otherFailures_), "other failures");
    r.Add("unfinished", std::to_string(unfinished_), "unfinished at the end");
    if (o_.Via == Transport::Tls || o_.Via == Transport::Wss) {
      r.Add("tls_handshakes", std::to_string(engine_.TlsHandshakes()), "TLS handshakes finished");
      r.Add("tls_resumed", std::to_string(engine_.TlsResumed()), "of them, sessions resumed");
    }
    if (!firstError_.empty()) r.Add("first_error", firstError_, "first failure");
  }

  void AddHoldFigures(Report& r, long rssBefore, long rssHeld) const {
    r.Add("held", std::to_string(held_), "connections held");
    r.Add("hold_failures", std::to_string(holdFailures_), "failed while building them");
    if (!firstHoldError_.empty()) r.Add("first_hold_error", firstHoldError_, "first of those failures");
    r.Add("hold_connect_s", connectSeconds_, 2, "seconds to connect them");
    r.Add("hold_login_s", loginSeconds_, 2, "seconds to log them in");
    r.Add("rss_before_kb", std::to_string(rssBefore), "server memory before (kB)");
    r.Add("rss_held_kb", std::to_string(rssHeld), "server memory holding them (kB)");
    // Multiplies kB by 1024 and divides by the number held: 10240 kB more for 1000 held gives
    // about 10486 bytes.
    r.Add("rss_per_conn_bytes", held_ > 0 ? static_cast<double>(rssHeld - rssBefore) * 1024.0 / held_ : 0, 0,
          "server memory per held connection (bytes)");
  }

  // Handler
  void OnConnected(Conn& c) override {
    if (d_.GreetsFirst()) {
      c.State = ConnState::Greeting;
    } else {
      // IRC: no greeting, and nobody hears of a login, so the held
      // connections log in at once too (an IRC daemon may also hold back
      // connections that stay unregistered).
      Login(c);
    }
  }

  // In the hold phase, a Greeting only admits the connection and HoldPhase logs it in later. In
  // the storm and rate phases, login follows at once.
  void OnEvent(Conn& c, const Event& e, uint64_t now) override {
    switch (e.Kind) {
      case EventKind::Greeting:
        if (c.State != ConnState::Greeting) break;
        if (hold_) {
          Admitted(c);
          if (storm_) Login(c);
        } else {
          Login(c);
        }
        break;
      case EventKind::LoggedIn:
        if (c.State != ConnState::LoggingIn) break;
        if (hold_) {
          // Connections that logged in without a greeting are admitted here, so admitted_ still
          // counts them.
          if (!c.Admitted) Admitted(c);
          c.State = ConnState::Ready;
          ++held_;
          ++loginsSettled_;
        } else {
          ++logins_;
          lastLoginNs_ = now;
          // Connect+login latency is measured from c.StartedNs.
          latency_.Record(now - c.StartedNs);
          Finish(c, true);
        }
        break;
      case EventKind::LoginRefused:
      case EventKind::Disconnected:
        if (hold_) {
          // A held connection that is already Ready and then closes is not counted as a failure.
          if (c.State != ConnState::Ready) HoldFault(c, "refused by the server");
        } else {
          ++otherFailures_;
          if (firstError_.empty()) firstError_ = "refused_by_the_server";
          Finish(c, true);
        }
        break;
      default:
        break;
    }
  }

  void OnFailed(Conn& c, int error) override {
    if (hold_) {
      HoldFault(c, ErrorName(error));
      return;
    }
    // Rate-phase failures are sorted by errno. EPIPE counts as a reset.
    if (error == ECONNREFUSED)
      ++refused_;
    else if (error == ECONNRESET || error == EPIPE)
      ++reset_;
    else
      ++otherFailures_;
    if (firstError_.empty()) firstError_ = ErrorName(error);
    Finish(c, false);
  }

 private:
  // Reuses pooled connections before creating new ones. Because conns_ holds unique_ptr, the
  // addresses stay put as it grows.
  void Start() {
    Conn* c;
    if (!pool_.empty()) {
      c = pool_.back();
      pool_.pop_back();
    } else {
      conns_.push_back(std::make_unique<Conn>());
      c = conns_.back().get();
    }
    c->Index = attempts_;
    ++attempts_;
    ++active_;
    if (!engine_.Open(*c, static_cast<uint32_t>(attempts_))) {
      // A failed open is handled at once: OnFailed undoes the active_ count that was just added.
      OnFailed(*c, errno);
    }
  }

  void Login(Conn& c) {
    c.State = ConnState::LoggingIn;
    // For dialects that are logged in on connect, a LoggedIn event is delivered directly instead
    // of sending a login.
    if (d_.LoggedInOnConnect()) return OnEvent(c, Event{EventKind::LoggedIn, {}}, NowNs());
    d_.AppendLogin(c.Out, Nickname(d_.GreetsFirst() ? 'k' : 'i', run_,
                                   static_cast<unsigned>(c.Index) + (hold_ ? 5000000u : 0u)));
    engine_.Flush(c);
  }

  // released_ returns the connection to the pool at the start of the next RatePhase round.
  void Finish(Conn& c, bool close) {
    if (close) engine_.Close(c, true);
    c.State = ConnState::Closed;
    --active_;
    released_.push_back(&c);
  }

  void Admitted(Conn& c) {
    c.State = ConnState::Idle;
    c.Admitted = true;
    ++admitted_;
  }

  // Undoes what the connection had added to the counters: a Ready one leaves held_, and an
  // admitted one in the middle of its login settles that login so HoldPhase's predicate can still
  // be met.
  void HoldFault(Conn& c, const char* what) {
    if (c.State == ConnState::Ready) --held_;
    if (c.State == ConnState::LoggingIn && c.Admitted) ++loginsSettled_;
    if (c.Admitted) --admitted_;
    engine_.Close(c, true);
    ++holdFailures_;
    if (firstHoldError_.empty()) firstHoldError_ = what;
  }

  const Options& o_;
  const Dialect& d_;
  Engine engine_;
  unsigned run_ = 0;
  bool hold_ = false;
  bool storm_ = false;  // hold_ too: each held connection logs in as soon as it is admitted
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> pool_, released_;
  // A deque grows by resize without moving existing elements, so the pointers the engine keeps
  // stay valid.
  std::deque<Conn> holdConns_;
  int attempts_ = 0, active_ = 0, logins_ = 0, unfinished_ = 0;
  int refused_ = 0, reset_ = 0, otherFailures_ = 0;
  int held_ = 0, holdFailures_ = 0, admitted_ = 0, loginsSettled_ = 0;
  uint64_t lastLoginNs_ = 0;
  double elapsed_ = 0, connectSeconds_ = 0, loginSeconds_ = 0, stormSeconds_ = 0;
  std::string firstError_, firstHoldError_;
  LatencyHistogram latency_;
};

}  // namespace

// Built from the kind letter, the run padded to three base-36 digits, then the index. For example,
// 'k', run 5 and n 37 give "k00511".
std::string Nickname(char kind, unsigned run, unsigned n) {
  std::string r = Base36(run);
  return std::string(1, kind) + std::string(3 - std::min<std::size_t>(3, r.size()), '0') + r + Base36(n);
}

// Runs one phase with no slow reader. Returns 1 if any error was recorded during the measurement.
int RunFanout(const Options& o, const Dialect& d) {
  WaitForIdleServer(o.ServerPid, 30);
  RoomLoad load(o, d, -1);
  if (!load.Setup()) return Failed(o, d, load.Error());
  CpuWatch cpu{o.ServerPid};
  load.Measure(1, cpu);
  Report r;
  AddCommon(r, o, d);
  AddRoomShape(r, o);
  load.AddFigures(r, cpu);
  if (!load.Error().empty()) r.Add("error", load.Error(), "error");
  PrintReport("fanout", r);
  return load.Error().empty() ? 0 : 1;
}

// Client 0 is the slow reader. Phase 0 is the baseline, and phase 1 runs with client 0 not
// reading.
int RunSlowReader(const Options& o, const Dialect& d) {
  WaitForIdleServer(o.ServerPid, 30);
  RoomLoad load(o, d, 0);
  if (!load.Setup()) return Failed(o, d, load.Error());
  CpuWatch cpu{o.ServerPid};
  load.Measure(2, cpu);
  const bool dropped = load.SlowReaderWasDropped();
  Report r;
  AddCommon(r, o, d);
  AddRoomShape(r, o);
  const double phase = load.PhaseSeconds();
  const double base = static_cast<double>(load.PhaseDeliveries()[0]) / phase;
  const double slow = static_cast<double>(load.PhaseDeliveries()[1]) / phase;
  r.Add("baseline_per_s", base, 0, "deliveries/s to the others, all reading");
  r.Add("slow_per_s", slow, 0, "deliveries/s to the others, one not reading");
  // For example, a baseline of 50000/s and 40000/s with the slow reader give 0.800.
  r.Add("slow_ratio", base > 0 ? slow / base : 0, 3, "ratio");
  // Joins the values into a comma-separated list.
  auto join = [](const auto& values) {
    std::string text;
    for (auto v : values) {
      if (!text.empty()) text.push_back(',');
      text.append(std::to_string(v));
    }
    return text;
  };
  const std::string series = join(load.PerSecond());
  r.Add("per_second", series, "deliveries in each second");
  const std::string rss = join(load.RssSamples());
  if (o.ServerPid) {
    r.Add("rss_series_kb", rss, "server memory each second (kB)");
    r.Add("max_rss_kb", std::to_string(load.MaxRssKb()), "server memory at most (kB)");
  }
  r.Add("slow_dropped", dropped ? "1" : "0", "slow reader disconnected by the server");
  r.Add("slow_dropped_after_s", load.SlowDroppedAfter(), 2, "seconds from its last read to its end");
  load.AddFigures(r, cpu);
  if (!load.Error().empty()) r.Add("error", load.Error(), "error");
  PrintReport("slowreader", r);
  return load.Error().empty() ? 0 : 1;
}

// Runs the rate phase, then, if Connections is set, the hold phase. It returns 0 even when
// attempts failed, since failures appear in the figures.
int RunConnect(const Options& o, const Dialect& d) {
  WaitForIdleServer(o.ServerPid, 30);
  ConnectLoad load(o, d);
  CpuWatch cpu{o.ServerPid};
  cpu.Start();
  load.RatePhase();
  cpu.Stop();
  Report r;
  AddCommon(r, o, d);
  load.AddRateFigures(r);
  r.Add("server_cpu_pct", cpu.ServerShare, 1, "server CPU (% of a core)");
  r.Add("client_cpu_pct", cpu.OwnShare, 1, "load generator CPU (% of a core)");
  if (o.Connections > 0) {
    WaitForIdleServer(o.ServerPid, 30);
    // Memory is read after the server is idle again, so the rate phase's cleanup is not counted.
    const long before = o.ServerPid ? ReadRssKb(o.ServerPid).value_or(0) : 0;
    CpuWatch holdCpu{o.ServerPid};
    holdCpu.Start();
    load.HoldPhase();
    holdCpu.Stop();
    if (o.Settle > 0) load.Settle(o.Settle);
    const long held = o.ServerPid ? ReadRssKb(o.ServerPid).value_or(0) : 0;
    load.AddHoldFigures(r, before, held);
    r.Add("hold_server_cpu_pct", holdCpu.ServerShare, 1, "server CPU building them (% of a core)");
    r.Add("hold_client_cpu_pct", holdCpu.OwnShare, 1, "load generator CPU building them (% of a core)");
    load.CloseHeld();
  }
  PrintReport("connect", r);
  return 0;
}

int RunStorm(const Options& o, const Dialect& d) {
  WaitForIdleServer(o.ServerPid, 30);
  ConnectLoad load(o, d);
  Bystanders bystanders(o, d, static_cast<unsigned>(getpid()) % (36u * 36u * 36u),
                        static_cast<uint32_t>(o.Connections));
  CpuWatch cpu{o.ServerPid};
  cpu.Start();
  load.StormPhase(bystanders);
  cpu.Stop();
  // Stop is called here as well, which also covers a StormPhase that returned early because the
  // bystanders were not ready.
  bystanders.Stop();
  if (!bystanders.Error().empty()) return Failed(o, d, bystanders.Error());
  Report r;
  AddCommon(r, o, d);
  load.AddStormFigures(r, bystanders);
  r.Add("server_cpu_pct", cpu.ServerShare, 1, "server CPU (% of a core)");
  r.Add("client_cpu_pct", cpu.OwnShare, 1, "load generator CPU (% of a core)");
  load.CloseHeld();
  bystanders.Close();
  PrintReport("storm", r);
  return 0;
}

}  // namespace korubench
