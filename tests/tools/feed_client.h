// Hands the chat client one server message made of its code, sub, result and
// text, as if it had come over the wire.
#pragma once

#include <cstdint>
#include <string>

#include "chat_client.h"
#include "chat_protocol.h"

namespace koru::chat {

inline Outcome Feed(ChatClient& c, uint8_t code, uint8_t sub, uint8_t result, const std::string& text) {
  const std::string bytes =
      std::string{static_cast<char>(code), static_cast<char>(sub), static_cast<char>(result)} + text;
  return c.Receive(*DecodeServerMessage(bytes));
}

}  // namespace koru::chat
