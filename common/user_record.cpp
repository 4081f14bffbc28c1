/*
 * Reads and writes the record's fields straight in its bytes, at fixed offsets. A short string is
 * a length byte followed by up to Max characters. Numbers are stored little-endian: 32-bit
 * integers in four bytes, doubles as their eight bit-pattern bytes. FromBytes clamps the length
 * bytes, so ShortString stays inside each field.
 */
#include "user_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace koru {
namespace {

struct ShortField {
  std::size_t At, Max;
};
constexpr ShortField kShortFields[] = {
    {UserRecord::kNicknameAt, UserRecord::kNicknameMax},
    {UserRecord::kProfile1At, UserRecord::kProfile1Max},
    {UserRecord::kProfile2At, UserRecord::kProfile2Max},
    {UserRecord::kProfile3At, UserRecord::kProfile3Max},
};

}  // namespace

UserRecord UserRecord::FromBytes(const uint8_t* data) {
  UserRecord r;
  std::memcpy(r.bytes_.data(), data, kUserRecordSize);
  // A length byte of 200 in the nickname becomes 20, so reading the nickname stops at byte 20
  // instead of running on into the password digest.
  for (const auto& f : kShortFields) r.bytes_[f.At] = std::min<uint8_t>(r.bytes_[f.At], f.Max);
  return r;
}

std::string UserRecord::ShortString(std::size_t at) const {
  return std::string(reinterpret_cast<const char*>(&bytes_[at + 1]), bytes_[at]);
}

void UserRecord::SetShortString(std::size_t at, std::size_t max, std::string_view v) {
  const std::size_t n = std::min(v.size(), max);
  bytes_[at] = static_cast<uint8_t>(n);
  // std::copy, not memcpy: an empty view may point nowhere.
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n),
            bytes_.begin() + static_cast<std::ptrdiff_t>(at + 1));
  // Zeroes the rest of the field after the new text. For a 3-character nickname, bytes 4 to 20
  // become 0, so a shorter value leaves nothing of the old one behind.
  std::fill(bytes_.begin() + at + 1 + n, bytes_.begin() + at + 1 + max, 0);
}

uint32_t UserRecord::U32(std::size_t at) const {
  // Only the top byte is widened to uint32_t before its shift by 24; shifts of 8 and 16 on the
  // int-promoted bytes stay positive.
  return bytes_[at] | (bytes_[at + 1] << 8) | (bytes_[at + 2] << 16) | (uint32_t(bytes_[at + 3]) << 24);
}

void UserRecord::SetU32(std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

double UserRecord::F64(std::size_t at) const {
  uint64_t bits = 0;
  // Goes from byte at+7 down to byte at, so byte at+7 ends in the top bits: the same little-endian
  // order that SetF64 writes.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes_[at + i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void UserRecord::SetF64(std::size_t at, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) bytes_[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

std::string ColourText(int32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "%.6X", static_cast<unsigned>(colour));
  // A colour number above 0xFFFFFF prints more than six digits and the first six are kept:
  // 0x1234567 gives "123456", and -1 gives "FFFFFF".
  return std::string(text).substr(0, 6);
}

}  // namespace koru
