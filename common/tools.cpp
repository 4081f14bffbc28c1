/*
 * Computes the password digest with UpdateCrc, seeded with the text's length.
 */
#include "tools.h"

#include "CRC32.h"

namespace koru {

int32_t TextDigest(std::string_view text) {
  uint32_t crc = static_cast<uint32_t>(text.size());
  if (text.empty()) return 0;
  UpdateCrc(text.data(), static_cast<std::ptrdiff_t>(text.size()), crc);
  return static_cast<int32_t>(crc);
}

}  // namespace koru
