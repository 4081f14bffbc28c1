// What a client sends for a password: the decimal text of its 32-bit digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace koru::chat {

// The digest of a password as signed 32-bit value.
int32_t PasswordDigest(std::string_view password);

// The digest as the wire carries it: signed decimal, "0" for the empty text.
std::string PasswordDigestText(std::string_view password);

}  // namespace koru::chat
