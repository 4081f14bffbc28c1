// The byte step of the reflected CRC-32 (polynomial 0xEDB88320) that the
// password digest runs over a text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace koru {

namespace detail {
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t entry = i;
    for (int round = 0; round < 8; ++round) entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
    table[i] = entry;
  }
  return table;
}
}  // namespace detail

// The standard reflected CRC-32 table, built once by the compiler.
inline constexpr std::array<uint32_t, 256> kCrcTable = detail::MakeCrcTable();

static_assert(kCrcTable[0] == 0x00000000u);
static_assert(kCrcTable[1] == 0x77073096u);
static_assert(kCrcTable[128] == 0xEDB88320u);
static_assert(kCrcTable[255] == 0x2D02EF8Du);

// Runs the byte step over the first length bytes of data, in order, changing
// crc in place. A length of 0 or less leaves crc unchanged.
void UpdateCrc(const void* data, std::ptrdiff_t length, uint32_t& crc);

}  // namespace koru
