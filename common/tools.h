// The password digest shared by the console and the chat clients. No password
// is stored or sent in clear: only this 32-bit value of its bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace koru {

// Digest of the text's bytes (Windows-1252, exactly as typed): the CRC-32 byte
// step started from the text's length instead of all ones, not inverted at the
// end. Written and compared as a signed number; the empty text gives 0.
int32_t TextDigest(std::string_view text);

}  // namespace koru
