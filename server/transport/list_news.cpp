#include "list_news.h"

#include <algorithm>
#include <cstring>

#include "wire.h"

namespace koru {

bool IsListNews(const std::string& frame) {
  return !frame.empty() && (frame[0] == MsgUserList || frame[0] == MsgRoomList);
}

bool IsKeyedNews(const std::string& frame) {
  // code, sub, result, the entry's fields, the end byte
  return frame.size() >= 4 && IsListNews(frame) && (frame[1] == SubListed || frame[1] == SubUnlisted);
}

std::optional<ListNewsKey> ListNewsKeyOf(std::string_view frame) {
  if (frame.size() < 4 || (frame[0] != MsgUserList && frame[0] != MsgRoomList) ||
      (frame[1] != SubListed && frame[1] != SubUnlisted))
    return std::nullopt;
  const std::string_view text = frame.substr(3, frame.size() - 4);
  return ListNewsKey{frame[0], text.substr(0, text.find(kFieldSeparator))};
}

// A broadcast queues one frame to every online user in turn: all but the
// first find it among the last entries. A frame a receiver already has
// queued (the same news sent to it twice) is logged again for it.
uint64_t NewsLog::Place(const Frame& frame, uint64_t notBefore) {
  const uint64_t look = std::min<uint64_t>(end_ - first_, kLookBack);
  for (uint64_t back = 1; back <= look; ++back) {
    const uint64_t seq = end_ - back;
    if (seq < notBefore) break;
    if (At(seq).frame == frame && !At(seq).broadcast) return seq;
  }
  return Append(frame, false);
}

uint64_t NewsLog::AppendBroadcast(const Frame& frame, uint32_t readers) {
  const uint64_t seq = Append(frame, true);
  readers_[seq & mask_] = readers;
  return seq;
}

uint64_t NewsLog::Append(const Frame& frame, bool broadcast) {
  if (end_ - first_ == ring_.size()) Grow();
  const uint64_t seq = end_++;
  Entry& entry = at(seq);
  entry.frame = frame;
  entry.size = static_cast<uint32_t>(frame->size());
  entry.bytes = frame->size() <= kCopiedUpTo ? CopyBytes(*frame, seq) : frame->data();
  if (frame->size() > kCopiedUpTo) ++ownBytes_;
  readers_[seq & mask_] = 0;
  entry.broadcast = broadcast;
  entry.offset = bytesEnd_;
  bytesEnd_ += entry.size;
  if (!broadcast) ++individual_;
  entry.previous = entry.next = 0;
  if (const auto key = ListNewsKeyOf(std::string_view(entry.bytes, entry.size))) {
    const auto found = latest_.find(*key);
    if (found == latest_.end()) {
      latest_.emplace(*key, seq);
    } else {
      entry.previous = found->second;
      at(found->second).next = seq;
      ++linked_;
      ++successors_;
      // The key is pointed into the newest entry's bytes, which outlive the older's.
      auto node = latest_.extract(found);
      node.key() = *key;
      node.mapped() = seq;
      latest_.insert(std::move(node));
    }
  }
  // Older entries are no longer looked for by their frame: the log keeps
  // their bytes only.
  if (seq >= first_ + kLookBack) {
    Entry& older = at(seq - kLookBack);
    if (older.size <= kCopiedUpTo) older.frame.reset();
  }
  return seq;
}

const char* NewsLog::CopyBytes(const std::string& bytes, uint64_t seq) {
  if (blocks_.empty() || kBlockSize - blocks_.back().used < bytes.size())
    blocks_.push_back(Block{std::make_unique<char[]>(kBlockSize)});
  Block& block = blocks_.back();
  char* at = block.bytes.get() + block.used;
  std::memcpy(at, bytes.data(), bytes.size());
  block.used += bytes.size();
  block.last = seq;
  return at;
}

// Small entries are copied end to end in the order of their numbers, each
// block holding those after the block before up to its last.
uint64_t NewsLog::Stretch(uint64_t seq, uint64_t end, const char*& bytes, std::size_t& size) const {
  const auto block =
      std::partition_point(blocks_.begin(), blocks_.end(), [seq](const Block& b) { return b.last < seq; });
  const uint64_t stop = block == blocks_.end() ? end : std::min(end, block->last + 1);
  bytes = At(seq).bytes;
  size = BytesBetween(seq, stop);
  return stop;
}

Frame NewsLog::FrameOf(uint64_t seq) const {
  const Entry& entry = At(seq);
  if (entry.frame) return entry.frame;
  return std::make_shared<const std::string>(entry.bytes, entry.size);
}

void NewsLog::Grow() {
  std::vector<Entry> grown(std::max<std::size_t>(16, 2 * ring_.size()));
  std::vector<uint32_t> readers(grown.size());
  const uint64_t mask = grown.size() - 1;
  for (uint64_t seq = first_; seq < end_; ++seq) {
    grown[seq & mask] = std::move(at(seq));
    readers[seq & mask] = readers_[seq & mask_];
  }
  ring_.swap(grown);
  readers_.swap(readers);
  mask_ = mask;
}

void NewsLog::DropReader(uint64_t seq) {
  if (--readers_[seq & mask_] == 0 && seq == first_) TrimFront();
}

void NewsLog::DropReaders(uint64_t begin, uint64_t end) {
  for (uint64_t seq = begin; seq < end; ++seq) --readers_[seq & mask_];
  if (begin == first_ && begin < end) TrimFront();
}

void NewsLog::LeaveBroadcasts(uint64_t from) {
  // Dropping a reader may trim the front up to the next entry still read.
  for (uint64_t seq = std::max(from, first_); seq < end_; seq = std::max(seq + 1, first_))
    if (at(seq).broadcast) DropReader(seq);
}

void NewsLog::TrimFront() {
  while (first_ < end_ && readers_[first_ & mask_] == 0) {
    Entry& front = at(first_);
    if (const auto key = ListNewsKeyOf(std::string_view(front.bytes, front.size))) {
      const auto found = latest_.find(*key);
      if (found != latest_.end() && found->second == first_) latest_.erase(found);
    }
    front.frame.reset();
    if (front.next != 0) --linked_;
    if (front.previous != 0) --successors_;
    if (!front.broadcast) --individual_;
    if (front.size > kCopiedUpTo) --ownBytes_;
    ++first_;
  }
  while (blocks_.size() > 1 && blocks_.front().last < first_) blocks_.pop_front();
  if (first_ < end_) return;
  // Empty: the block left is used afresh, and after a storm of logins the
  // ring and the index give back the room of thousands of entries.
  if (!blocks_.empty()) blocks_.front().used = 0;
  if (ring_.size() > 1024) {
    std::vector<Entry>().swap(ring_);
    std::vector<uint32_t>().swap(readers_);
    mask_ = 0;
  }
  if (latest_.bucket_count() > 64) std::unordered_map<ListNewsKey, uint64_t, ListNewsKeyHash>().swap(latest_);
}

}  // namespace koru
