#include "flow_control.h"

#include <algorithm>
#include <utility>

namespace koru {

// A heap of the holders: only as many as must go are taken from it, so a pass
// over thousands of connections costs little more than looking at each once.
std::size_t ByteBudget::Enforce() {
  if (!Over()) return 0;
  std::vector<std::pair<std::size_t, Member*>> holders;
  for (Member* member = first_; member; member = member->next_)
    if (member->held_ > 0) holders.emplace_back(member->held_, member);
  const auto smaller = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::make_heap(holders.begin(), holders.end(), smaller);
  std::size_t dropped = 0;
  while (Over() && !holders.empty()) {
    std::pop_heap(holders.begin(), holders.end(), smaller);
    holders.back().second->DropForBudget();
    holders.pop_back();
    ++dropped;
  }
  return dropped;
}

namespace {
constexpr std::size_t kKeptFrameSlots = 4;  // an emptied queue keeps room for this many frames
// Up to this many waiting frames, a change of a list entry looks for the same
// entry's waiting change among them; beyond it they are indexed.
constexpr std::size_t kNewsScanLimit = 32;

// What a superseded frame becomes: nothing to send, skipped by Gather.
const Frame& NoFrame() {
  static const Frame nothing = std::make_shared<const std::string>();
  return nothing;
}
}  // namespace

void OutputQueue::Push(const Frame& frame) {
  if (!ownNews_ && IsKeyedNews(*frame)) {
    PushNews(frame);
  } else {
    PushFrame(frame);
  }
  budget_.Charge(owner_, frame->size());
}

// The queue is already counted among the entries' readers. Entries between
// them that are not broadcasts were for other queues.
void OutputQueue::TakeBroadcasts(uint64_t from, uint64_t to) {
  if (!ownNews_ && from < to && log_.PlainBroadcasts()) {
    // The whole range joins the queue's runs as one, nothing to pass over.
    if (!tailIsRun_ || logEnd_ != from) {
      if (tailIsRun_) runs_.back().end = logEnd_;
      frames_.push_back(nullptr);
      runs_.push_back(Run{from, 0});
      tailIsRun_ = true;
    }
    logEnd_ = to;
    const std::size_t bytes = log_.BytesBetween(from, to);
    held_ += bytes;
    budget_.Charge(owner_, bytes);
    from = to;
  }
  for (uint64_t seq = std::max(from, log_.First()); seq < to; seq = std::max(seq + 1, log_.First())) {
    const NewsLog::Entry& entry = log_.At(seq);
    if (!entry.broadcast) continue;
    const std::size_t size = entry.size;
    if (ownNews_) {
      const Frame frame = log_.FrameOf(seq);
      log_.DropReader(seq);  // may trim the log's front
      PushFrame(frame);
    } else {
      JoinRuns(seq);
      held_ += size;
      if (entry.previous != 0) SupersedeEarlier(seq);
    }
    budget_.Charge(owner_, size);
  }
  if (ownNews_ || runHead_ == runs_.size()) return;
  if (const uint64_t pinned = log_.PinnedBefore(); pinned > 0 && runs_[runHead_].begin < pinned)
    TakeOwnNews();
}

// A frame of its own: an answer, a room event, or news once the queue holds
// copies of its own.
void OutputQueue::PushFrame(const Frame& frame) {
  if (!ownNews_) {
    // Reading news from the log: no frame of its own is news.
  } else if (const auto key = ListNewsKeyOf(*frame)) {
    if (const auto older = WaitingNewsOf(*key)) Supersede(*older);
    if (news_) (*news_)[*key] = firstSeq_ + frames_.size();
  }
  if (tailIsRun_) {
    runs_.back().end = logEnd_;
    tailIsRun_ = false;
  }
  frames_.push_back(frame);
  held_ += frame->size();
  if (frame->size() > kMaxOutputQueue && !oversize_) oversize_ = frame.get();
  if (ownNews_ && !news_ && frames_.size() - head_ > kNewsScanLimit) IndexNews();
}

// News joins the queue's last run when it is the log's next entry after it,
// as it is for every receiver of a broadcast.
void OutputQueue::PushNews(const Frame& frame) {
  const uint64_t seq = log_.Place(frame, logEnd_);
  log_.AddReader(seq);
  held_ += frame->size();
  JoinRuns(seq);
  if (log_.At(seq).previous != 0) SupersedeEarlier(seq);
  if (const uint64_t pinned = log_.PinnedBefore(); pinned > 0 && runs_[runHead_].begin < pinned)
    TakeOwnNews();
}

// The log's entry seq joins the queue's last run when it follows it, else
// opens a run of its own. The last run ends where the queue's news ends:
// growing it touches nothing but the queue itself, as a broadcast does for
// thousands of them.
void OutputQueue::JoinRuns(uint64_t seq) {
  if (!tailIsRun_ || logEnd_ != seq) {
    if (tailIsRun_) runs_.back().end = logEnd_;
    frames_.push_back(nullptr);
    runs_.push_back(Run{seq, 0});
    tailIsRun_ = true;
  }
  logEnd_ = seq + 1;
}

bool OutputQueue::InRuns(uint64_t seq, std::size_t fromRun) const {
  for (std::size_t i = fromRun; i < runs_.size(); ++i) {
    if (seq < runs_[i].begin) return false;  // in a gap between runs
    if (seq < RunEnd(i)) return true;
  }
  return false;
}

// Later changes of the same list entry are linked in the log; the queue's
// runs say which of them it got.
bool OutputQueue::Superseded(uint64_t seq, std::size_t run) const {
  for (uint64_t later = log_.At(seq).next; later != 0 && later < logEnd_; later = log_.At(later).next)
    if (InRuns(later, run)) return true;
  return false;
}

// Walks back the changes of the same list entry to the latest this queue
// still has to send: it no longer counts, and goes unsent, unless its first
// byte is already out.
void OutputQueue::SupersedeEarlier(uint64_t seq) {
  const uint64_t oldest = runs_[runHead_].begin;
  for (uint64_t earlier = log_.At(seq).previous; earlier != 0 && earlier >= oldest;
       earlier = log_.At(earlier).previous) {
    if (!InRuns(earlier, runHead_)) continue;
    if (IsPartlySentHead(earlier)) return;
    Release(log_.At(earlier).size);
    DropEmptyHead();
    return;
  }
}

// The log is not held up by this queue any longer: what it still has to send
// of it becomes frames of its own, and its later news too until it is empty.
void OutputQueue::TakeOwnNews() {
  std::vector<Frame> own;
  own.reserve(frames_.size() - head_);
  const bool partlySentRun = headSent_ > 0 && !frames_[head_];  // its first entry goes on whole
  std::size_t run = runHead_;
  for (std::size_t i = head_; i < frames_.size(); ++i) {
    if (frames_[i]) {
      own.push_back(std::move(frames_[i]));
      continue;
    }
    for (uint64_t seq = runs_[run].begin; seq < RunEnd(run); ++seq) {
      const bool partlySent = partlySentRun && i == head_ && seq == runs_[run].begin;
      if (partlySent || !Superseded(seq, run)) own.push_back(log_.FrameOf(seq));
    }
    ++run;
  }
  for (std::size_t r = runHead_; r < runs_.size(); ++r) log_.DropReaders(runs_[r].begin, RunEnd(r));
  firstSeq_ += frames_.size();
  frames_ = std::move(own);
  tailIsRun_ = false;
  head_ = 0;
  std::vector<Run>().swap(runs_);
  runHead_ = 0;
  ownNews_ = true;
  news_.reset();
  if (frames_.size() > kNewsScanLimit) IndexNews();
}

std::size_t OutputQueue::Waiting() const {
  if (empty()) return 0;
  const std::string* head = frames_[head_].get();  // null: news of the log
  const std::size_t headSize = head ? head->size() : log_.At(runs_[runHead_].begin).size;
  const std::size_t headLeft = headSize - headSent_;
  const std::size_t exempt = oversize_ && oversize_ != head ? oversize_->size() : 0;
  return held_ - headLeft - exempt;
}

std::optional<std::size_t> OutputQueue::WaitingNewsOf(const ListNewsKey& key) {
  // The frame being sent is not taken back once its first byte is out.
  const std::size_t first = head_ + (headSent_ > 0 ? 1 : 0);
  if (news_) {
    const auto found = news_->find(key);
    if (found == news_->end()) return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(found->second - firstSeq_);
    news_->erase(found);  // its key points into the frame about to go
    if (index < first) return std::nullopt;
    return index;
  }
  for (std::size_t i = frames_.size(); i > first; --i)
    if (frames_[i - 1] && ListNewsKeyOf(*frames_[i - 1]) == key) return i - 1;
  return std::nullopt;
}

// Many frames wait: from now on the waiting news is found by its entry.
void OutputQueue::IndexNews() {
  news_ = std::make_unique<std::unordered_map<ListNewsKey, uint64_t, ListNewsKeyHash>>();
  for (std::size_t i = head_; i < frames_.size(); ++i) {
    const auto key = ListNewsKeyOf(*frames_[i]);
    if (!key) continue;
    // Two frames of one entry (the first partly sent): the key points into
    // the later one, which outlives the other.
    news_->erase(*key);
    news_->emplace(*key, firstSeq_ + i);
  }
}

void OutputQueue::Supersede(std::size_t index) {
  Release(frames_[index]->size());
  if (frames_[index].get() == oversize_) oversize_ = nullptr;
  frames_[index] = NoFrame();
  DropEmptyHead();
}

// News whose bytes follow each other in the log's blocks is one part.
std::size_t OutputQueue::Gather(iovec* parts, std::size_t max, std::size_t& count) const {
  std::size_t offered = 0;
  count = 0;
  bool full = false;
  const auto add = [&](const char* bytes, std::size_t left) {
    if (left == 0) return;  // superseded news
    offered += left;
    if (count > 0 &&
        static_cast<const char*>(parts[count - 1].iov_base) + parts[count - 1].iov_len == bytes) {
      parts[count - 1].iov_len += left;
      return;
    }
    parts[count].iov_base = const_cast<char*>(bytes);
    parts[count].iov_len = left;
    full = ++count == max;
  };
  const bool fast = log_.NoneSuperseded() && log_.AllCopied();
  std::size_t run = runHead_;
  for (std::size_t i = head_; i < frames_.size() && !full; ++i) {
    if (frames_[i]) {
      const std::size_t skip = i == head_ ? headSent_ : 0;
      add(frames_[i]->data() + skip, frames_[i]->size() - skip);
      continue;
    }
    uint64_t seq = runs_[run].begin;
    if (fast) {
      // A run of plain news is a few stretches of the log's blocks.
      if (IsPartlySentHead(seq)) {
        add(log_.At(seq).bytes + headSent_, log_.At(seq).size - headSent_);
        ++seq;
      }
      while (seq < RunEnd(run) && !full) {
        const char* bytes = nullptr;
        std::size_t size = 0;
        seq = log_.Stretch(seq, RunEnd(run), bytes, size);
        add(bytes, size);
      }
    }
    for (; seq < RunEnd(run) && !full; ++seq) {
      const NewsLog::Entry& entry = log_.At(seq);
      if (IsPartlySentHead(seq)) {
        add(entry.bytes + headSent_, entry.size - headSent_);
      } else if (!Superseded(seq, run)) {
        add(entry.bytes, entry.size);
      }
    }
    ++run;
  }
  return offered;
}

void OutputQueue::Consumed(std::size_t bytes) {
  Release(bytes);
  while (bytes > 0) {
    if (!frames_[head_] && headSent_ == 0 && log_.NoneSuperseded()) {
      // A run sent whole, as after most writes: no entry of it to look at.
      const uint64_t begin = runs_[runHead_].begin, end = RunEnd(runHead_);
      const std::size_t runBytes = log_.BytesBetween(begin, end);
      if (bytes >= runBytes) {
        bytes -= runBytes;
        runs_[runHead_].begin = end;
        log_.DropReaders(begin, end);
        PopFront();
        continue;
      }
    }
    std::size_t size;
    if (frames_[head_]) {
      size = frames_[head_]->size();
    } else {
      const uint64_t seq = runs_[runHead_].begin;
      if (!IsPartlySentHead(seq) && Superseded(seq, runHead_)) {
        AdvanceRun();  // passed over by Gather
        continue;
      }
      size = log_.At(seq).size;
    }
    const std::size_t headLeft = size - headSent_;
    if (bytes < headLeft) {
      headSent_ += bytes;
      return;
    }
    bytes -= headLeft;
    headSent_ = 0;
    if (frames_[head_]) {
      PopFront();
    } else {
      AdvanceRun();
    }
  }
  DropEmptyHead();
}

void OutputQueue::AdvanceRun() {
  Run& run = runs_[runHead_];
  log_.DropReader(run.begin++);
  if (run.begin == RunEnd(runHead_)) PopFront();
}

// The head never is news that goes unsent, so that what waits behind it is
// counted right.
void OutputQueue::DropEmptyHead() {
  while (head_ < frames_.size()) {
    if (frames_[head_]) {
      if (!frames_[head_]->empty()) return;
      PopFront();
    } else {
      const uint64_t seq = runs_[runHead_].begin;
      if (IsPartlySentHead(seq) || !Superseded(seq, runHead_)) return;
      AdvanceRun();
    }
  }
}

void OutputQueue::PopFront() {
  const Frame& front = frames_[head_];
  if (!front) {
    ++runHead_;
  } else {
    if (front.get() == oversize_) oversize_ = nullptr;
    if (news_) {
      if (const auto key = ListNewsKeyOf(*front)) {
        const auto found = news_->find(*key);
        if (found != news_->end() && found->second == firstSeq_ + head_) news_->erase(found);
      }
    }
  }
  frames_[head_++].reset();
  if (head_ == frames_.size()) {
    firstSeq_ += frames_.size();
    frames_.clear();
    head_ = 0;
    news_.reset();
    ownNews_ = false;
    tailIsRun_ = false;
    if (!runs_.empty()) std::vector<Run>().swap(runs_);
    runHead_ = 0;
    // After a burst, give the memory back: thousands of idle connections
    // would otherwise each keep the room of their largest burst.
    if (frames_.capacity() > kKeptFrameSlots) std::vector<Frame>().swap(frames_);
  } else if (head_ >= 1024 && head_ * 2 >= frames_.size()) {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
    firstSeq_ += head_;
    head_ = 0;
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(runHead_));
    runHead_ = 0;
  }
}

void OutputQueue::Clear() {
  if (held_ > 0) budget_.Release(owner_, held_);  // an emptied queue touches the budget no more
  for (std::size_t r = runHead_; r < runs_.size(); ++r) log_.DropReaders(runs_[r].begin, RunEnd(r));
  held_ = 0;
  tailIsRun_ = false;
  headSent_ = 0;
  firstSeq_ += frames_.size();
  head_ = 0;
  oversize_ = nullptr;
  news_.reset();
  ownNews_ = false;
  std::vector<Frame>().swap(frames_);
  std::vector<Run>().swap(runs_);
  runHead_ = 0;
}

bool RequestPacer::TryTake(uint32_t cost, Clock::time_point now, Clock::duration& wait) {
  if (!rate_.enabled) return true;
  if (last_ != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(rate_.burst, tokens_ + seconds * rate_.unitsPerSecond);
  }
  last_ = now;
  const double need = std::min<double>(cost, rate_.burst);
  if (tokens_ >= need) {
    tokens_ -= cost;  // a cost above the burst leaves the bucket in debt
    return true;
  }
  wait = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((need - tokens_) / rate_.unitsPerSecond));
  if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
  return false;
}

}  // namespace koru
