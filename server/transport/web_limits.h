// What a browser's WebSocket connection is held to, whichever door it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace koru {

inline constexpr std::size_t kMaxWebSocketMessage =
    64 * 1024;                                // larger frames and messages close the connection
inline constexpr int kMaxControlFrames = 20;  // pings and pongs a client may send ...
inline constexpr auto kControlFrameWindow = std::chrono::seconds(10);  // ... within this time
inline constexpr std::size_t kWebReadChunk = 512;
// A message may come in many frames. A message of the largest size in frames
// of kWebReadChunk bytes or more has at most kMaxWebSocketMessage /
// kWebReadChunk of them; a message that needs more is cut into tiny frames to
// make the server work per byte, and ends the connection.
inline constexpr int kMaxReadsPerMessage = 2 * static_cast<int>(kMaxWebSocketMessage / kWebReadChunk);
// Frames that bring no byte (empty continuation frames) make no progress: a
// few are harmless, a stream of them ends the connection.
inline constexpr int kMaxEmptyReadsPerMessage = 4;

}  // namespace koru
