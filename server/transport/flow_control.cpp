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
}  // namespace

bool OutputQueue::Push(const Frame& frame) {
  frames_.push_back(frame);
  held_ += frame->size();
  budget_.Charge(owner_, frame->size());
  if (frame->size() > kMaxOutputQueue && !oversize_) oversize_ = frame.get();
  const std::string* head = frames_[head_].get();
  const std::size_t headLeft = head->size() - headSent_;
  const std::size_t exempt = oversize_ && oversize_ != head ? oversize_->size() : 0;
  return held_ - headLeft - exempt <= kMaxOutputQueue;
}

std::size_t OutputQueue::Gather(iovec* parts, std::size_t max, std::size_t& count) const {
  std::size_t offered = 0;
  count = 0;
  for (std::size_t i = head_; i < frames_.size() && count < max; ++i, ++count) {
    const std::size_t skip = i == head_ ? headSent_ : 0;
    parts[count].iov_base = const_cast<char*>(frames_[i]->data()) + skip;
    parts[count].iov_len = frames_[i]->size() - skip;
    offered += parts[count].iov_len;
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
}

void OutputQueue::PopFront() {
  if (frames_[head_].get() == oversize_) oversize_ = nullptr;
  frames_[head_++].reset();
  if (head_ == frames_.size()) {
    frames_.clear();
    head_ = 0;
    // After a burst, give the memory back: thousands of idle connections
    // would otherwise each keep the room of their largest burst.
    if (frames_.capacity() > kKeptFrameSlots) std::vector<Frame>().swap(frames_);
  } else if (head_ >= 1024 && head_ * 2 >= frames_.size()) {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void OutputQueue::Clear() {
  if (held_ > 0) budget_.Release(owner_, held_);  // an emptied queue touches the budget no more
  held_ = 0;
  headSent_ = 0;
  head_ = 0;
  oversize_ = nullptr;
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
