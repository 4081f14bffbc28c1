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
// A message may come in many frames, each read on its own. A message of the
// largest size in frames of a read chunk or more takes kMaxWebSocketMessage /
// kWebReadChunk reads; a message that needs more is cut into tiny frames to
// make the server work per byte, and ends the connection.
inline constexpr int kMaxReadsPerMessage = 2 * static_cast<int>(kMaxWebSocketMessage / kWebReadChunk);
// Reads that bring no byte (empty continuation frames) make no progress: a
// few are harmless, a stream of them ends the connection.
inline constexpr int kMaxEmptyReadsPerMessage = 4;
// Frames the WebSocket library takes in without returning (empty continuation
// frames) or returns together (tiny frames) are seen in the bytes the socket
// received while a message is under way: every second, those beyond twice the
// message's payload and the allowance end the connection, and a message may
// take this long in all.
inline constexpr auto kMessageProgressCheck = std::chrono::seconds(1);
inline constexpr uint64_t kMessageFramingAllowance = 64 * 1024;
inline constexpr auto kMaxMessageTime = std::chrono::seconds(30);

}  // namespace koru
