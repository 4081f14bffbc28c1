// List news: a change of the server's user or room list, told to every online
// user. Each frame describes one entry of one list, named by its first field,
// so a later change of the same entry makes an earlier one that was not sent
// yet worth nothing to the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection.h"

namespace koru {

bool IsListNews(const std::string& frame);

// The list and the entry one news frame is about; it points into the frame.
struct ListNewsKey {
  char list = 0;
  std::string_view name;
  bool operator==(const ListNewsKey&) const = default;
};

struct ListNewsKeyHash {
  std::size_t operator()(const ListNewsKey& key) const {
    return std::hash<std::string_view>{}(key.name) ^ static_cast<unsigned char>(key.list);
  }
};

// The key of a listed or unlisted entry; nothing for any other frame.
std::optional<ListNewsKey> ListNewsKeyOf(std::string_view frame);
// Whether the frame has a key, without finding it.
bool IsKeyedNews(const std::string& frame);

// The server's news, kept once for every receiver: each connection's queue
// holds runs of entry numbers instead of one entry per change per receiver,
// and its writes gather the bytes straight from here. Small frames are copied
// end to end into blocks of the log's own, so that a run of news is one part
// of a write, not one part per change. An entry stays while a queue still has
// it to send. A queue that keeps the oldest entries for too long (a client
// that does not read) takes copies of its own, so that the log never grows
// behind one reader. Entries of the same list entry are linked, so that a
// queue finds its waiting change of an entry that changes again.
class NewsLog {
 public:
  static constexpr std::size_t kDefaultPinLimit = 16384;  // entries behind the newest

  struct Entry {
    Frame frame;                  // kept while the entry is among the newest, or holds its bytes
    const char* bytes = nullptr;  // in a block of the log, or the frame's own
    uint32_t size = 0;
    uint64_t previous = 0;   // the entry before, about the same list entry; 0: none in the log
    uint64_t next = 0;       // the entry after, about the same list entry; 0: none yet
    uint64_t offset = 0;     // the bytes of all entries before it, since the log began
    bool broadcast = false;  // for every queue that joined the broadcasts: none holds it as a run yet
  };

  explicit NewsLog(std::size_t pinLimit = kDefaultPinLimit) : pinLimit_(pinLimit) {}
  NewsLog(const NewsLog&) = delete;
  NewsLog& operator=(const NewsLog&) = delete;

  // The entry a receiver gets for the frame, numbered notBefore or later: the
  // same entry as the receivers before it when they just got the same news,
  // else a new one at the end. The receiver adds itself as a reader.
  uint64_t Place(const Frame& frame, uint64_t notBefore);
  void AddReader(uint64_t seq) { ++readers_[seq & mask_]; }
  // A new entry for every queue that joined the broadcasts (readers of them
  // all): each takes it into its runs when it next catches up.
  uint64_t AppendBroadcast(const Frame& frame, uint32_t readers);
  // A queue that joined the broadcasts at from leaves them: it reads none of
  // the broadcast entries from there on.
  void LeaveBroadcasts(uint64_t from);
  // The reader has sent the entry or let it go; the log's front goes once
  // nobody needs it.
  void DropReader(uint64_t seq);
  // The same for every entry in [begin, end).
  void DropReaders(uint64_t begin, uint64_t end);
  // The bytes of the entries in [begin, end), end at most End().
  std::size_t BytesBetween(uint64_t begin, uint64_t end) const {
    if (begin == end) return 0;
    return static_cast<std::size_t>((end == end_ ? bytesEnd_ : At(end).offset) - At(begin).offset);
  }
  // No entry in the log has a later change of its list entry: no queue
  // passes any of them over.
  bool NoneSuperseded() const { return linked_ == 0; }
  // Every entry is a broadcast and none is a later change of an earlier one:
  // a queue takes a range of them as it is.
  bool PlainBroadcasts() const { return individual_ == 0 && successors_ == 0; }
  // Every entry's bytes lie in the log's blocks.
  bool AllCopied() const { return ownBytes_ == 0; }
  // With AllCopied: the entries from seq on (before end) whose bytes follow
  // each other in one block; sets bytes and size, returns the entry after them.
  uint64_t Stretch(uint64_t seq, uint64_t end, const char*& bytes, std::size_t& size) const;

  const Entry& At(uint64_t seq) const { return ring_[seq & mask_]; }
  // The entry's bytes as a frame of their own.
  Frame FrameOf(uint64_t seq) const;
  uint64_t First() const { return first_; }
  uint64_t End() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - first_); }
  // A queue still holding entries older than this keeps the log long: it
  // should take its own copies.
  uint64_t PinnedBefore() const { return end_ > pinLimit_ ? end_ - pinLimit_ : 0; }

 private:
  // Bytes of small frames, end to end.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    uint64_t last = 0;  // the newest entry whose bytes are here
  };
  static constexpr std::size_t kBlockSize = 16 * 1024;
  static constexpr std::size_t kCopiedUpTo = 1024;  // larger frames are read from their own bytes
  static constexpr std::size_t kLookBack = 4;       // entries a receiver's frame is looked for among

  Entry& at(uint64_t seq) { return ring_[seq & mask_]; }
  uint64_t Append(const Frame& frame, bool broadcast);
  const char* CopyBytes(const std::string& bytes, uint64_t seq);
  void Grow();
  void TrimFront();

  std::vector<Entry> ring_;  // entry n at n & mask_; its size a power of two
  // The queues that still have entry n to send, at n & mask_: apart from the
  // entries, so that a queue that has sent thousands counts them down in a
  // few cache lines.
  std::vector<uint32_t> readers_;
  uint64_t mask_ = 0;
  uint64_t first_ = 1;          // the oldest entry; entries are numbered from 1, 0 means none
  uint64_t end_ = 1;            // the number the next entry gets
  uint64_t bytesEnd_ = 0;       // the offset the next entry gets
  std::size_t linked_ = 0;      // entries with a later change in the log
  std::size_t successors_ = 0;  // entries that are a later change of an earlier one
  std::size_t individual_ = 0;  // entries that are not broadcasts
  std::size_t ownBytes_ = 0;    // entries whose bytes are their frame's own
  std::deque<Block> blocks_;
  // The newest entry of each list entry in the log; the key points into its bytes.
  std::unordered_map<ListNewsKey, uint64_t, ListNewsKeyHash> latest_;
  std::size_t pinLimit_;
};

}  // namespace koru
