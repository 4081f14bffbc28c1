/*
 * Builds the client's side of the WebSocket wire format by appending to output strings: the
 * upgrade request, masked frame headers for data and control frames, and the check of the server's
 * upgrade answer. FrameClientMessages rewrites unframed bytes in place and returns where framing
 * stopped, for the caller to keep as its next starting point.
 */
#include "websocket_wire.h"

namespace korubench {
namespace {

// FIN is set with the opcode. The length takes 1, 3 or 9 bytes: 125 fits the first byte, 300 gets
// 126 plus two big-endian bytes, and 70000 gets 127 plus eight.
void AppendHeader(std::string& out, uint8_t opcode, std::size_t size) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    out.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((uint64_t{size} >> shift) & 0xFF));
  }
  out.append(4, '\0');  // the zero mask key
}

}  // namespace

void AppendUpgradeRequest(std::string& out, std::string_view host, std::string_view path) {
  out.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append(
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a29ydWJlbmNoLWxvYWQhIQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
}

std::size_t UpgradeResponseEnd(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  // Checked only once the blank line has arrived, so a partial status line never reads as a
  // refusal.
  if (!data.starts_with("HTTP/1.1 101")) return std::string_view::npos;
  return end + 4;
}

std::size_t FrameClientMessages(std::string& out, std::size_t from, bool text) {
  if (from >= out.size()) return out.size();
  std::string framed;
  std::size_t end = out.size();
  if (!text) {
    AppendHeader(framed, 0x2, out.size() - from);
    framed.append(out, from);
  } else {
    std::size_t at = from;
    while (at < out.size()) {
      const std::size_t line = out.find('\n', at);
      // A line without its '\n' yet stays raw after the frames: from 0, "a\nbc" frames "a" and
      // leaves "bc".
      if (line == std::string::npos) break;
      AppendHeader(framed, 0x1, line - at);
      framed.append(out, at, line - at);
      at = line + 1;
    }
    end = at;
  }
  // Replaces the raw bytes from..end with their frames; the bytes past end stay after them.
  out.replace(from, end - from, framed);
  return from + framed.size();
}

void AppendClientControl(std::string& out, uint8_t opcode, std::string_view payload) {
  AppendHeader(out, opcode, payload.size());
  out.append(payload);
}

}  // namespace korubench
