// What a WebSocket connection writes, in order: each message is a header of
// its own followed by the queued frames themselves, gathered into as few
// writes as it takes (sendmsg calls, or TLS records); control frames (pongs,
// the close) wait for the end of the message under way, so they never land
// inside one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_sink.h"
#include "flow_control.h"
#include "websocket_frames.h"

namespace koru {

class WsOutput {
 public:
  enum class Wrote { All, Blocked, Failed };

  // Writes as much as the sink takes: what it still holds, the rest of the
  // message under way, the waiting control frames, then one message of
  // everything queued. Blocked: the socket is full for now; Failed: it is broken.
  Wrote WriteTo(ByteSink& sink, OutputQueue& queue);
  // Goes out after the message under way, before the next.
  void AddControl(const std::string& frame) { control_ += frame; }
  bool ControlWaiting() const { return !control_.empty(); }

 private:
  bool InMessage() const { return headerSent_ < headerSize_ || messageLeft_ > 0; }
  void StartMessage(const OutputQueue& queue);
  Wrote WriteMessagePart(ByteSink& sink, OutputQueue& queue);
  Wrote WriteControl(ByteSink& sink);

  char header_[kMaxWsHeader];
  uint8_t headerSize_ = 0;
  uint8_t headerSent_ = 0;
  std::size_t messageLeft_ = 0;  // payload bytes of the message still in the queue
  std::string control_;          // made only when a control frame waits
  std::size_t controlSent_ = 0;
};

}  // namespace koru
