#include "password_digest.h"

#include <array>

namespace koru::chat {
namespace {

// TODO(tools): switch to TextDigest of koru_digest (console/tools.h) once that
// library is in the tree, and delete this local copy.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[i] = r;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

int32_t PasswordDigest(std::string_view password) {
  // The register starts at the length and is not inverted at the end.
  uint32_t reg = static_cast<uint32_t>(password.size());
  for (char c : password) reg = kTable[(reg ^ static_cast<unsigned char>(c)) & 0xFF] ^ (reg >> 8);
  return static_cast<int32_t>(reg);
}

std::string PasswordDigestText(std::string_view password) { return std::to_string(PasswordDigest(password)); }

}  // namespace koru::chat
