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
  if (const auto key = ListNewsKeyOf(*frame)) {
    if (const auto older = WaitingNewsOf(*key)) Supersede(*older);
    if (news_) (*news_)[*key] = firstSeq_ + frames_.size();
  }
  frames_.push_back(frame);
  held_ += frame->size();
  budget_.Charge(owner_, frame->size());
  if (frame->size() > kMaxOutputQueue && !oversize_) oversize_ = frame.get();
  if (!news_ && frames_.size() - head_ > kNewsScanLimit) IndexNews();
}

std::size_t OutputQueue::Waiting() const {
  if (empty()) return 0;
  const std::string* head = frames_[head_].get();
  const std::size_t headLeft = head->size() - headSent_;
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
    if (ListNewsKeyOf(*frames_[i - 1]) == key) return i - 1;
  return std::nullopt;
}

// Many frames wait: from now on the waiting news is found by its entry.
void OutputQueue::IndexNews() {
  news_ = std::make_unique<std::unordered_map<ListNewsKey, uint64_t, ListNewsKeyHash>>();
  for (std::size_t i = head_; i < frames_.size(); ++i)
    if (const auto key = ListNewsKeyOf(*frames_[i])) (*news_)[*key] = firstSeq_ + i;
}

void OutputQueue::Supersede(std::size_t index) {
  const std::size_t size = frames_[index]->size();
  held_ -= size;
  budget_.Release(owner_, size);
  if (frames_[index].get() == oversize_) oversize_ = nullptr;
  frames_[index] = NoFrame();
  DropEmptyHead();
}

std::size_t OutputQueue::Gather(iovec* parts, std::size_t max, std::size_t& count) const {
  std::size_t offered = 0;
  count = 0;
  for (std::size_t i = head_; i < frames_.size() && count < max; ++i) {
    const std::size_t skip = i == head_ ? headSent_ : 0;
    const std::size_t left = frames_[i]->size() - skip;
    if (left == 0) continue;  // superseded news
    parts[count].iov_base = const_cast<char*>(frames_[i]->data()) + skip;
    parts[count].iov_len = left;
    offered += left;
    ++count;
  }
  return offered;
}

void OutputQueue::Consumed(std::size_t bytes) {
  held_ -= bytes;
  budget_.Release(owner_, bytes);
  while (bytes > 0) {
    const std::size_t headLeft = frames_[head_]->size() - headSent_;
    if (bytes < headLeft) {
      headSent_ += bytes;
      return;
    }
    bytes -= headLeft;
    headSent_ = 0;
    PopFront();
  }
  DropEmptyHead();
}

void OutputQueue::DropEmptyHead() {
  while (head_ < frames_.size() && frames_[head_]->empty()) PopFront();
}

void OutputQueue::PopFront() {
  const Frame& front = frames_[head_];
  if (front.get() == oversize_) oversize_ = nullptr;
  if (news_) {
    if (const auto key = ListNewsKeyOf(*front)) {
      const auto found = news_->find(*key);
      if (found != news_->end() && found->second == firstSeq_ + head_) news_->erase(found);
    }
  }
  frames_[head_++].reset();
  if (head_ == frames_.size()) {
    firstSeq_ += frames_.size();
    frames_.clear();
    head_ = 0;
    news_.reset();
    // After a burst, give the memory back: thousands of idle connections
    // would otherwise each keep the room of their largest burst.
    if (frames_.capacity() > kKeptFrameSlots) std::vector<Frame>().swap(frames_);
  } else if (head_ >= 1024 && head_ * 2 >= frames_.size()) {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
    firstSeq_ += head_;
    head_ = 0;
  }
}

void OutputQueue::Clear() {
  if (held_ > 0) budget_.Release(owner_, held_);  // an emptied queue touches the budget no more
  held_ = 0;
  headSent_ = 0;
  firstSeq_ += frames_.size();
  head_ = 0;
  oversize_ = nullptr;
  news_.reset();
  std::vector<Frame>().swap(frames_);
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
