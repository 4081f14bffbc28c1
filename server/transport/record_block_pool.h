// A few record-sized blocks kept for reuse. With its record buffers given
// back whenever they are empty, OpenSSL asks for a buffer of about 17 KiB on
// nearly every read and write and gives it back at once; from the allocator
// each such block costs a search of its bins (and a merge of its small free
// chunks first). A bounded stack of them makes the next request a pop, and
// never holds more than its bound, so idle connections cost what they did.
#pragma once

#include <array>
#include <cstddef>

namespace koru {

class RecordBlockPool {
 public:
  // Requests of this many bytes are record buffers (one record's cipher text
  // and the room OpenSSL adds around it).
  static constexpr std::size_t kMinBlock = 16 * 1024;
  static constexpr std::size_t kMaxBlock = 20 * 1024;
  static constexpr std::size_t kBound = 8;
  // A new record buffer is made this large when it fits, so that a read's
  // block and a write's (a few hundred bytes apart) serve for either.
  static constexpr std::size_t kCommonBlock = 18 * 1024;

  static bool RecordSized(std::size_t size) { return size >= kMinBlock && size <= kMaxBlock; }
  // What to ask the allocator for when no kept block fits a request.
  static std::size_t NewBlockSize(std::size_t size) {
    return RecordSized(size) && size < kCommonBlock ? kCommonBlock : size;
  }

  RecordBlockPool() = default;
  RecordBlockPool(const RecordBlockPool&) = delete;
  RecordBlockPool& operator=(const RecordBlockPool&) = delete;

  // A kept block of at least size usable bytes, taken out of the pool; null
  // when none fits (or size is no record's).
  void* Take(std::size_t size);
  // Keeps a block of usable bytes given back; false when it is no record's
  // or the pool is full (the caller frees it then).
  bool Keep(void* block, std::size_t usable);
  // Hands every kept block to release, emptying the pool.
  template <class Release>
  void Clear(Release release) {
    while (count_ > 0) {
      --count_;
      release(blocks_[count_].block, blocks_[count_].usable);
    }
  }
  std::size_t Count() const { return count_; }

 private:
  struct Kept {
    void* block;
    std::size_t usable;
  };
  std::array<Kept, kBound> blocks_{};
  std::size_t count_ = 0;
};

}  // namespace koru
