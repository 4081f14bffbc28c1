// The 466-byte registered-user record of koru3srv.udb. The record is held as
// its bytes, so that whatever a writer does not own (the bytes after a short
// string of a free slot, unknown flag values) is written back as it was read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace koru {

inline constexpr std::size_t kUserRecordSize = 466;

class UserRecord {
 public:
  using Bytes = std::array<uint8_t, kUserRecordSize>;

  // Field offsets and widths (a short string's width includes its length byte).
  static constexpr std::size_t kNicknameAt = 0, kNicknameMax = 20;
  static constexpr std::size_t kPasswordDigestAt = 21;
  static constexpr std::size_t kProfile1At = 25, kProfile1Max = 80;
  static constexpr std::size_t kProfile2At = 106, kProfile2Max = 80;
  static constexpr std::size_t kProfile3At = 187, kProfile3Max = 255;
  static constexpr std::size_t kColourAt = 443;
  static constexpr std::size_t kInvisibleAt = 447;
  static constexpr std::size_t kRegisteredSinceAt = 448;
  static constexpr std::size_t kLastLoginAt = 456;
  static constexpr std::size_t kEnabledAt = 464;
  static constexpr std::size_t kChatOPAt = 465;

  UserRecord() { bytes_.fill(0); }
  // Takes a record as read from the file. A length byte above its field's
  // maximum is clamped, and the clamped record is what a later write stores.
  static UserRecord FromBytes(const uint8_t* data);

  const Bytes& bytes() const { return bytes_; }

  std::string Nickname() const { return ShortString(kNicknameAt); }
  void SetNickname(std::string_view v) { SetShortString(kNicknameAt, kNicknameMax, v); }
  bool IsFree() const { return bytes_[kNicknameAt] == 0; }
  // Frees the slot: only the length byte changes, the rest stays as it was.
  void MarkFree() { bytes_[kNicknameAt] = 0; }

  int32_t PasswordDigest() const { return static_cast<int32_t>(U32(kPasswordDigestAt)); }
  void SetPasswordDigest(int32_t v) { SetU32(kPasswordDigestAt, static_cast<uint32_t>(v)); }

  std::string Profile1() const { return ShortString(kProfile1At); }
  std::string Profile2() const { return ShortString(kProfile2At); }
  std::string Profile3() const { return ShortString(kProfile3At); }
  void SetProfile1(std::string_view v) { SetShortString(kProfile1At, kProfile1Max, v); }
  void SetProfile2(std::string_view v) { SetShortString(kProfile2At, kProfile2Max, v); }
  void SetProfile3(std::string_view v) { SetShortString(kProfile3At, kProfile3Max, v); }

  int32_t Colour() const { return static_cast<int32_t>(U32(kColourAt)); }
  void SetColour(int32_t v) { SetU32(kColourAt, static_cast<uint32_t>(v)); }

  bool Invisible() const { return bytes_[kInvisibleAt] != 0; }
  void SetInvisible(bool v) { bytes_[kInvisibleAt] = v ? 1 : 0; }

  double RegisteredSince() const { return F64(kRegisteredSinceAt); }
  void SetRegisteredSince(double v) { SetF64(kRegisteredSinceAt, v); }
  double LastLogin() const { return F64(kLastLoginAt); }
  void SetLastLogin(double v) { SetF64(kLastLoginAt, v); }

  bool Enabled() const { return bytes_[kEnabledAt] != 0; }
  void SetEnabled(bool v) { bytes_[kEnabledAt] = v ? 1 : 0; }
  bool ChatOP() const { return bytes_[kChatOPAt] != 0; }
  void SetChatOP(bool v) { bytes_[kChatOPAt] = v ? 1 : 0; }

 private:
  std::string ShortString(std::size_t at) const;
  void SetShortString(std::size_t at, std::size_t max, std::string_view v);
  uint32_t U32(std::size_t at) const;
  void SetU32(std::size_t at, uint32_t v);
  double F64(std::size_t at) const;
  void SetF64(std::size_t at, double v);

  Bytes bytes_;
};

// A colour number as the protocol writes it: at least six upper-case
// hexadecimal digits, zero-padded, cut to six characters.
std::string ColourText(int32_t colour);

}  // namespace koru
