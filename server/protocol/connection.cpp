/*
 * Builds server messages in their wire form, and the text the log shows for a connection's door
 * and address.
 */
#include "connection.h"

#include "wire.h"

namespace koru {

// Three header bytes, the text and the end byte: the text "ab" makes six bytes, which the reserve
// of size plus 4 holds without growing.
Frame MakeFrame(uint8_t code, uint8_t sub, uint8_t result, std::string_view text) {
  auto frame = std::make_shared<std::string>();
  frame->reserve(text.size() + 4);
  frame->push_back(static_cast<char>(code));
  frame->push_back(static_cast<char>(sub));
  frame->push_back(static_cast<char>(result));
  frame->append(text);
  frame->push_back(kMessageEnd);
  return frame;
}

const char* DoorName(Door door) {
  switch (door) {
    case Door::Tls:
      return "tls";
    case Door::Web:
      return "web";
    case Door::Tcp:
      break;
  }
  return "tcp";
}

// The most significant byte comes first: 0x7F000001 reads 127.0.0.1.
std::string DottedAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace koru
