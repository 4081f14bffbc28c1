// Received bytes not yet handled. Messages end at 0x1F; the bytes after the
// last 0x1F wait for the rest of their message. The buffer never holds (nor
// reserves) more than its bound: a message that would pass it can't be kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "wire.h"

namespace koru {

inline constexpr std::size_t kMaxUnfinishedMessage = 64 * 1024;  // bytes a connection's input may hold

class MessageBuffer {
 public:
  // Bytes that may still be appended.
  std::size_t Room() const { return kMaxUnfinishedMessage - buffer_.size(); }

  // Appends as much as there is room for; false when not all of it fitted.
  bool Append(const char* data, std::size_t size) {
    const std::size_t taken = std::min(size, Room());
    const std::size_t needed = buffer_.size() + taken;
    if (needed > buffer_.capacity()) {
      // A fresh string gets exactly the room asked for; growing in place
      // could double past the bound.
      std::string grown;
      grown.reserve(
          std::min(kMaxUnfinishedMessage, std::max({needed, 2 * buffer_.capacity(), std::size_t{256}})));
      grown.append(buffer_);
      buffer_.swap(grown);
    }
    buffer_.append(data, taken);
    return taken == size;
  }

  // The next complete message, without its 0x1F; it stays valid until
  // Compact, Clear or Release.
  std::optional<std::string_view> Next() {
    const std::size_t end = buffer_.find(kMessageEnd, start_);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view message = std::string_view(buffer_).substr(start_, end - start_);
    start_ = end + 1;
    return message;
  }
  // The next complete message without taking it.
  std::optional<std::string_view> Peek() const {
    const std::size_t end = buffer_.find(kMessageEnd, start_);
    if (end == std::string::npos) return std::nullopt;
    return std::string_view(buffer_).substr(start_, end - start_);
  }
  bool HasMessage() const { return buffer_.find(kMessageEnd, start_) != std::string::npos; }

  // Drops the messages taken; a buffer left empty after a long message gives
  // its memory back.
  void Compact() {
    buffer_.erase(0, std::min(start_, buffer_.size()));
    start_ = 0;
    if (buffer_.empty() && buffer_.capacity() > 4096) std::string().swap(buffer_);
  }

  // The unfinished message fills the buffer: it can never end within the bound.
  bool Full() const { return Room() == 0 && !HasMessage(); }

  // Size of what is held and not yet taken.
  std::size_t Pending() const { return buffer_.size() - std::min(start_, buffer_.size()); }
  std::size_t Capacity() const { return buffer_.capacity(); }
  void Clear() {
    buffer_.clear();
    start_ = 0;
  }
  // Clears and gives the memory back.
  void Release() {
    std::string().swap(buffer_);
    start_ = 0;
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the next message starts
};

}  // namespace koru
