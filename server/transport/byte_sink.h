// Where a connection's output goes once it is framed: the socket itself, or a
// TLS stream that encrypts it on the way. Both take gathered parts and say
// whether everything is out.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace koru {

class ByteSink {
 public:
  enum class Sent : uint8_t {
    All,      // everything offered is out
    Blocked,  // the socket is full for now: wait until it is writable
    Failed,   // the stream is broken
  };

  // Takes what it can of parts, in order; taken: how many bytes.
  virtual Sent Send(const iovec* parts, std::size_t count, std::size_t& taken) = 0;
  // Writes what the sink took earlier and still holds; All when nothing is left.
  virtual Sent Drain() { return Sent::All; }

 protected:
  ~ByteSink() = default;
};

// A socket's descriptor as a sink: one sendmsg per Send.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Sent Send(const iovec* parts, std::size_t count, std::size_t& taken) override;

 private:
  int fd_;
};

}  // namespace koru
