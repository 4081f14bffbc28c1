/*
 * Advances a running CRC-32 one byte at a time through the shared lookup table.
 */
#include "CRC32.h"

namespace koru {

void UpdateCrc(const void* data, std::ptrdiff_t length, uint32_t& crc) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (std::ptrdiff_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
}

}  // namespace koru
