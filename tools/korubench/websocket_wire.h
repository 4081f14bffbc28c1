// The client's side of WebSocket for the load generator's own event loop:
// the upgrade request, client frames made in place in the output, and the
// server's frames taken apart straight from what was read. A client must
// mask its frames; the key here is zero, which leaves the payload as it is
// (every server still runs its unmasking over it), so framing costs a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korubench {

void AppendUpgradeRequest(std::string& out, std::string_view host, std::string_view path);

// Where the response to the upgrade ends in data (after its blank line): 0
// while it is unfinished, npos when it is not "101 Switching Protocols".
std::size_t UpgradeResponseEnd(std::string_view data);

// Frames out[from..] in place: binary, everything as one message; text, each
// line ended by '\n' as a message of its own (without the '\n'), leaving an
// unfinished line unframed. Returns where the framed bytes end.
std::size_t FrameClientMessages(std::string& out, std::size_t from, bool text);

// A client's control frame (a pong), masked with the zero key.
void AppendClientControl(std::string& out, uint8_t opcode, std::string_view payload);

// Calls each(opcode, final, payload) for every complete frame at the front of
// data until it returns false; the bytes of the frames handed over.
template <class Each>
std::size_t ForEachServerFrame(std::string_view data, Each&& each) {
  std::size_t at = 0;
  while (data.size() - at >= 2) {
    const auto first = static_cast<uint8_t>(data[at]);
    const auto second = static_cast<uint8_t>(data[at + 1]);
    std::size_t header = 2 + ((second & 0x80) ? 4 : 0);
    uint64_t length = second & 0x7F;
    if (length == 126) header += 2;
    if (length == 127) header += 8;
    if (data.size() - at < header) break;
    if (length == 126) {
      length = (uint64_t{static_cast<uint8_t>(data[at + 2])} << 8) | static_cast<uint8_t>(data[at + 3]);
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(data[at + 2 + i]);
    }
    if (data.size() - at - header < length) break;
    const std::string_view payload = data.substr(at + header, static_cast<std::size_t>(length));
    at += header + static_cast<std::size_t>(length);
    if (!each(static_cast<uint8_t>(first & 0x0F), (first & 0x80) != 0, payload)) break;
  }
  return at;
}

}  // namespace korubench
