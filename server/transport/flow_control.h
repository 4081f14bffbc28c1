// What keeps one connection from taking more than its share, for every kind of
// connection: the output it may hold, a server-wide budget for held output and
// held input with the rule of who goes when it is passed, and the pacing of
// the requests a connection sends.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "list_news.h"

namespace koru {

// What a client may leave unread behind the message being sent: up to the soft
// bound at any time, up to the hard bound for the grace time (a burst such as
// the news of one close, that a reader which keeps up takes in a moment).
inline constexpr std::size_t kMaxOutputQueue = 1 << 20;  // the soft bound
inline constexpr std::size_t kHardOutputQueue = 8 << 20;
inline constexpr std::chrono::seconds kOutputGrace{10};

// Bytes held for connections across the server, with a limit. Over it, the
// members holding the most are dropped first, until the rest fits.
class ByteBudget {
 public:
  class Member {
   public:
    virtual ~Member() = default;
    // Ends the connection at once and releases everything it holds.
    virtual void DropForBudget() = 0;

   private:
    friend class ByteBudget;
    std::size_t held_ = 0;
    Member* previous_ = nullptr;  // the budget's members form a list through them
    Member* next_ = nullptr;
  };

  explicit ByteBudget(std::size_t limit = 0) : limit_(limit) {}
  void SetLimit(std::size_t limit) { limit_ = limit; }  // 0: no limit

  void Join(Member& member) {
    member.next_ = first_;
    if (first_) first_->previous_ = &member;
    first_ = &member;
  }
  void Leave(Member& member) {
    Release(member, member.held_);
    (member.previous_ ? member.previous_->next_ : first_) = member.next_;
    if (member.next_) member.next_->previous_ = member.previous_;
    member.previous_ = member.next_ = nullptr;
  }
  void Charge(Member& member, std::size_t bytes) {
    member.held_ += bytes;
    total_ += bytes;
  }
  void Release(Member& member, std::size_t bytes) {
    member.held_ -= bytes;
    total_ -= bytes;
  }
  // Sets what the member holds.
  void Hold(Member& member, std::size_t bytes) {
    total_ = total_ - member.held_ + bytes;
    member.held_ = bytes;
  }

  bool Over() const { return limit_ > 0 && total_ > limit_; }
  // Drops the biggest holders until the total is within the limit; the count dropped.
  std::size_t Enforce();
  std::size_t Total() const { return total_; }
  static std::size_t HeldBy(const Member& member) { return member.held_; }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  Member* first_ = nullptr;  // a list through the members: no memory of its own per member
};

// The frames waiting for one connection, oldest first, counted as they are
// queued. One frame larger than the soft bound (a long room list) is not
// counted in what waits, so that it still goes out to a client that reads it;
// a second one is. List news is state, not a stream: a change of the user or
// room list replaces the same user's or room's change still waiting, so news
// never makes a queue longer than the lists themselves. News is not copied
// into the queue: it waits as runs of entries of the server's news log, from
// which the writes gather it. An idle connection's queue holds no memory at all.
class OutputQueue {
 public:
  OutputQueue(ByteBudget& budget, ByteBudget::Member& owner, NewsLog& log)
      : budget_(budget), owner_(owner), log_(log) {}
  ~OutputQueue() { Clear(); }
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void Push(const Frame& frame);
  // The broadcast entries of the news log in [from, to), which this queue
  // reads (it joined the broadcasts before from), as if pushed one by one.
  void TakeBroadcasts(uint64_t from, uint64_t to);
  // Bytes waiting behind the frame being sent, the one oversize frame not counted.
  std::size_t Waiting() const;
  // Fills up to max parts with the unsent bytes, oldest first; the bytes offered.
  std::size_t Gather(iovec* parts, std::size_t max, std::size_t& count) const;
  // The kernel took this many bytes from the front.
  void Consumed(std::size_t bytes);
  void Clear();

  bool empty() const { return head_ == frames_.size(); }
  std::size_t HeldBytes() const { return held_; }
  // The queue holds copies of its news instead of runs of the log (it kept
  // the log's oldest entries too long), until it has sent everything.
  bool HoldsOwnNews() const { return ownNews_; }

 private:
  // Entries [begin, end) of the news log; the last run's end is logEnd_.
  struct Run {
    uint64_t begin;
    uint64_t end;
  };

  void PushNews(const Frame& frame);
  void PushFrame(const Frame& frame);
  void PopFront();
  void DropEmptyHead();
  // The entry at the front of the head run has been sent or is passed over.
  void AdvanceRun();
  // The news entry has a later change of the same list entry in this queue:
  // it is not sent. run: the index of the run holding it.
  bool Superseded(uint64_t seq, std::size_t run) const;
  // The log's entry seq joins the last run, or opens one.
  void JoinRuns(uint64_t seq);
  bool InRuns(uint64_t seq, std::size_t fromRun) const;
  // The last run ends where the queue's news ends.
  uint64_t RunEnd(std::size_t run) const { return run + 1 == runs_.size() ? logEnd_ : runs_[run].end; }
  bool IsPartlySentHead(uint64_t seq) const {
    return headSent_ > 0 && !frames_[head_] && runs_[runHead_].begin == seq;
  }
  // The latest waiting change of the news entry's list entry is not sent.
  void SupersedeEarlier(uint64_t seq);
  void Release(std::size_t bytes) {
    held_ -= bytes;
    budget_.Release(owner_, bytes);
  }
  // Copies of its own for every waiting entry, and out of the log.
  void TakeOwnNews();
  // The queued, unsent change of the same list entry as frame, if any: its index.
  std::optional<std::size_t> WaitingNewsOf(const ListNewsKey& key);
  void IndexNews();
  void Supersede(std::size_t index);

  ByteBudget& budget_;
  ByteBudget::Member& owner_;
  NewsLog& log_;
  std::vector<Frame> frames_;  // null: the next run of runs_
  std::vector<Run> runs_;
  std::size_t head_ = 0;                   // first frame not yet sent whole
  std::size_t runHead_ = 0;                // the first run not yet sent whole
  std::size_t headSent_ = 0;               // bytes of that frame (or run's first entry) already sent
  std::size_t held_ = 0;                   // unsent bytes
  uint64_t firstSeq_ = 0;                  // the number of frames_[0] among all this queue ever held
  uint64_t logEnd_ = 0;                    // the end of the last run this queue had
  const std::string* oversize_ = nullptr;  // the one frame above the bound that is not counted
  // Made only when many frames of its own wait: the list news waiting, by entry.
  std::unique_ptr<std::unordered_map<ListNewsKey, uint64_t, ListNewsKeyHash>> news_;
  bool ownNews_ = false;
  bool tailIsRun_ = false;  // the newest item is a run, which news may extend
};

// Judges what a client leaves unread, as each frame is queued for it: over the
// hard bound, or over the soft bound for longer than the grace time, it goes.
class OutputBound {
 public:
  using Clock = std::chrono::steady_clock;
  bool Allows(std::size_t waiting) {
    return Allows(waiting, [] { return Clock::now(); });
  }
  // now() is asked only past the soft bound: the common case reads no clock.
  template <typename Now>
  bool Allows(std::size_t waiting, Now&& now) {
    if (waiting <= kMaxOutputQueue) {
      overSince_ = {};
      return true;
    }
    if (waiting > kHardOutputQueue) return false;
    const Clock::time_point at = now();
    if (overSince_ == Clock::time_point{}) overSince_ = at;
    return at - overSince_ <= kOutputGrace;
  }

 private:
  Clock::time_point overSince_{};  // over the soft bound since; the epoch: under it
};

// Work units a request costs, from its code and size: requests whose answer or
// events reach every online user, or that write to disk, cost more.
using RequestCostFn = uint32_t (*)(std::string_view message);

// A token bucket of work units for one connection: it fills at a steady rate up
// to a burst. A request is handled when the bucket holds its cost; when it
// does not, the connection waits (nothing is read or dropped) until it does.
class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rate {
    bool enabled = true;
    double unitsPerSecond = 1000;
    double burst = 2000;
  };

  explicit RequestPacer(const Rate& rate) : rate_(rate), tokens_(rate.burst) {}

  // Takes the cost when the bucket holds it; otherwise the time until it will.
  // A cost above the burst is taken once the bucket is full.
  bool TryTake(uint32_t cost, Clock::time_point now, Clock::duration& wait);
  // Work found after the request was taken: the bucket may go into debt, and
  // the next request waits until it is paid.
  void Debit(uint32_t units) {
    if (rate_.enabled) tokens_ -= units;
  }

 private:
  const Rate& rate_;
  double tokens_;
  Clock::time_point last_{};
};

}  // namespace koru
