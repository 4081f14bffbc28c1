// Received bytes not yet cut into messages. Messages end at 0x1F; the bytes
// after the last 0x1F wait for the rest of their message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wire.h"

namespace koru {

class MessageBuffer {
 public:
  void Append(const char* data, std::size_t size) { buffer_.append(data, size); }

  // Hands every complete message, without its 0x1F, to handle, in order.
  template <class Handle>
  void CutMessages(Handle&& handle) {
    std::size_t start = 0;
    for (std::size_t end; (end = buffer_.find(kMessageEnd, start)) != std::string::npos; start = end + 1)
      handle(std::string_view(buffer_).substr(start, end - start));
    buffer_.erase(0, start);
    if (buffer_.empty() && buffer_.capacity() > 4096) std::string().swap(buffer_);  // after a long message
  }

  // Size of the unfinished message.
  std::size_t Pending() const { return buffer_.size(); }
  void Clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

}  // namespace koru
