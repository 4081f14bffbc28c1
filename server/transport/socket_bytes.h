// What the kernel has received on a TCP socket in all, framing included: the
// measure of a client whose bytes bring no payload (a stream of empty frames
// that a protocol library takes in without a word to us).
#pragma once

#include <cstdint>
#include <optional>

namespace koru {

std::optional<uint64_t> SocketBytesReceived(int fd);

}  // namespace koru
