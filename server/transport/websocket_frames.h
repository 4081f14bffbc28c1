// The WebSocket framing once the handshake is done: the headers of the
// server's frames (unmasked, each message in one frame), and a reader that
// takes a client's frames apart as their bytes come, unmasking the payload in
// place. Neither holds a buffer: a frame's header is kept until complete (at
// most 14 bytes), a control frame's payload (at most 125) only while it comes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace koru {

enum class WsOpcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the server gives.
enum class WsClose : uint16_t {
  Normal = 1000,
  ProtocolError = 1002,
  UnknownData = 1003,  // a text message: the chat speaks bytes
  PolicyError = 1008,
  TooBig = 1009,
};

inline constexpr std::size_t kMaxWsHeader = 10;  // of a server frame: no mask

// Writes the header of one final, unmasked frame into out; its size.
std::size_t WriteWsHeader(WsOpcode opcode, uint64_t payloadSize, char (&out)[kMaxWsHeader]);
// A whole control frame (close: the code as its payload; ping, pong: the payload).
std::string WsControlFrame(WsOpcode opcode, std::string_view payload);
std::string WsCloseFrame(WsClose code);

// The limits a client's messages are held to.
struct WsReadLimits {
  uint64_t MaxMessage;      // payload bytes of one message, all its frames together
  int MaxFramesPerMessage;  // a message cut into tiny frames makes the server work per byte
  int MaxEmptyFrames;       // data frames without a byte make no progress at all
};

// Reads a client's frames. Feed hands each piece of a binary message's
// payload, unmasked, to handler.OnData(const char*, size_t) and each complete
// control frame to handler.OnControl(WsOpcode, std::string_view); either
// returns false to stop reading for good. A frame that breaks the rules makes
// Feed return the code to close with. Once stopped either way, the reader
// takes nothing more: what follows can't be trusted to be frames.
class WsFrameReader {
 public:
  explicit WsFrameReader(const WsReadLimits& limits) : limits_(limits) {}

  // Returns Normal when the bytes were taken (or a handler stopped).
  template <class Handler>
  WsClose Feed(char* data, std::size_t size, Handler& handler);

  bool Done() const { return failed_; }
  // Nothing of a frame or message is under way.
  bool AtMessageBoundary() const { return headerHave_ == 0 && remaining_ == 0 && !inMessage_; }

 private:
  // Takes header bytes; true once the header is complete and checked (fault
  // set when it breaks a rule).
  bool TakeHeader(const char*& data, std::size_t& size, WsClose& fault);
  WsClose CheckHeader();
  void Unmask(char* data, std::size_t size);
  WsClose Fail(WsClose code) {
    failed_ = true;
    return code;
  }

  const WsReadLimits& limits_;
  uint8_t header_[14];
  uint8_t headerHave_ = 0;
  uint8_t headerNeed_ = 2;
  uint8_t mask_[4] = {};
  uint8_t maskAt_ = 0;
  WsOpcode opcode_ = WsOpcode::Binary;  // of the frame under way
  bool final_ = true;
  bool inFrame_ = false;      // a header was taken; its payload is under way
  bool inMessage_ = false;    // a binary message has begun and not ended
  bool failed_ = false;       // a broken frame, or a handler stopped the reader
  uint64_t remaining_ = 0;    // payload bytes of the frame still to come
  uint64_t messageSize_ = 0;  // of the message under way
  int messageFrames_ = 0;
  int emptyFrames_ = 0;
  std::string control_;  // a control frame's payload while it comes
};

template <class Handler>
WsClose WsFrameReader::Feed(char* data, std::size_t size, Handler& handler) {
  if (failed_) return WsClose::ProtocolError;
  const char* cursor = data;
  while (size > 0 || (inFrame_ && remaining_ == 0)) {
    if (!inFrame_) {
      WsClose fault = WsClose::Normal;
      if (!TakeHeader(cursor, size, fault)) return WsClose::Normal;  // the rest of the header comes later
      if (fault != WsClose::Normal) return Fail(fault);
      inFrame_ = true;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining_, size));
    char* piece = data + (cursor - data);
    Unmask(piece, take);
    cursor += take;
    size -= take;
    remaining_ -= take;
    const bool control = static_cast<uint8_t>(opcode_) >= 8;
    if (control) {
      control_.append(piece, take);
    } else if (take > 0 && !handler.OnData(piece, take)) {
      failed_ = true;
      return WsClose::Normal;
    }
    if (remaining_ > 0) continue;  // waits for more bytes
    inFrame_ = false;
    if (control) {
      const WsOpcode kind = opcode_;
      std::string payload;
      payload.swap(control_);
      if (!handler.OnControl(kind, payload)) {
        failed_ = true;
        return WsClose::Normal;
      }
    } else if (final_) {
      inMessage_ = false;
      messageSize_ = 0;
      messageFrames_ = emptyFrames_ = 0;
    }
  }
  return WsClose::Normal;
}

}  // namespace koru
