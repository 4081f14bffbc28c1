/*
 * Builds the headers of the server's own frames and takes a client's frame headers apart byte by
 * byte. WriteWsHeader always sets the final bit and picks the shortest length form; WsControlFrame
 * and WsCloseFrame build on it. TakeHeader collects bytes until the header's size, known after two
 * bytes, is reached. CheckHeader then validates it and sets the frame and message state that Feed
 * and Unmask use for the payload.
 */
#include "websocket_frames.h"

#include <algorithm>
#include <cstring>

namespace koru {

std::size_t WriteWsHeader(WsOpcode opcode, uint64_t payloadSize, char (&out)[kMaxWsHeader]) {
  out[0] = static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  // Example: 300 bytes gives 126 then 0x01 0x2C, four bytes; 70000 gives 127 and eight big-endian
  // bytes, ten in all. No mask bit is set.
  if (payloadSize < 126) {
    out[1] = static_cast<char>(payloadSize);
    return 2;
  }
  if (payloadSize <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(payloadSize >> 8);
    out[3] = static_cast<char>(payloadSize);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(payloadSize >> (56 - 8 * i));
  return 10;
}

std::string WsControlFrame(WsOpcode opcode, std::string_view payload) {
  char header[kMaxWsHeader];
  std::string frame(header, WriteWsHeader(opcode, payload.size(), header));
  frame.append(payload);
  return frame;
}

std::string WsCloseFrame(WsClose code) {
  const auto value = static_cast<uint16_t>(code);
  // The code goes in network order: 1002 gives 0x03 0xEA.
  const char payload[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
  return WsControlFrame(WsOpcode::Close, std::string_view(payload, 2));
}

bool WsFrameReader::TakeHeader(const char*& data, std::size_t& size, WsClose& fault) {
  while (size > 0 && headerHave_ < headerNeed_) {
    header_[headerHave_++] = static_cast<uint8_t>(*data++);
    --size;
    if (headerHave_ == 2) {
      // The length's own size and the mask decide how long the header is; an
      // unmasked frame is refused as soon as that is known.
      const uint8_t length = header_[1] & 0x7F;
      const uint8_t mask = (header_[1] & 0x80) ? 4 : 0;
      // Example: masked with length 126 needs 2+2+4 = 8 bytes; with 127, 14, the size of header_.
      headerNeed_ = static_cast<uint8_t>(2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + mask);
      // Unmasked, the two bytes already taken count as the whole header, so CheckHeader refuses it
      // without waiting for more.
      if (!mask) headerNeed_ = 2;
    }
  }
  if (headerHave_ < headerNeed_) return false;
  fault = CheckHeader();
  // Reset for the next frame whether or not the check found a fault.
  headerHave_ = 0;
  headerNeed_ = 2;
  return true;
}

WsClose WsFrameReader::CheckHeader() {
  const uint8_t first = header_[0];
  const uint8_t second = header_[1];
  if (first & 0x70) return WsClose::ProtocolError;      // no extension was agreed
  if (!(second & 0x80)) return WsClose::ProtocolError;  // a client masks every frame
  final_ = (first & 0x80) != 0;
  const uint8_t code = first & 0x0F;
  std::size_t at = 2;
  uint64_t length = second & 0x7F;
  if (length == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
    if (length < 126) return WsClose::ProtocolError;  // not the shortest form
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    // The top bit of a 64-bit length must be clear.
    if (length <= 0xFFFF || (length >> 63)) return WsClose::ProtocolError;
    at = 10;
  }
  // The mask key follows the length, whatever form the length took.
  std::memcpy(mask_, header_ + at, 4);
  maskAt_ = 0;
  remaining_ = length;
  switch (code) {
    case 0x8:
    case 0x9:
    case 0xA:
      // Control frames leave the message counters alone and may come between a message's frames.
      if (!final_ || length > 125) return WsClose::ProtocolError;
      opcode_ = static_cast<WsOpcode>(code);
      return WsClose::Normal;
    case 0x1:
      if (inMessage_) return WsClose::ProtocolError;
      // A text frame inside a binary message breaks the sequence; one on its own is answered with
      // 1003.
      return WsClose::UnknownData;
    case 0x2:
      if (inMessage_) return WsClose::ProtocolError;
      inMessage_ = true;
      break;
    case 0x0:
      if (!inMessage_) return WsClose::ProtocolError;
      break;
    default:
      return WsClose::ProtocolError;
  }
  opcode_ = WsOpcode::Binary;
  // These limits add up over all of a message's frames; Feed resets them after the final frame.
  messageSize_ += length;
  if (messageSize_ > limits_.MaxMessage) return WsClose::TooBig;
  if (++messageFrames_ > limits_.MaxFramesPerMessage) return WsClose::PolicyError;
  if (length == 0 && ++emptyFrames_ > limits_.MaxEmptyFrames) return WsClose::PolicyError;
  return WsClose::Normal;
}

void WsFrameReader::Unmask(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ mask_[maskAt_]);
    // maskAt_ carries over between calls, so a payload split across reads unmasks correctly.
    maskAt_ = (maskAt_ + 1) & 3;
  }
}

}  // namespace koru
