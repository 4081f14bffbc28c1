// The fields of each request's text, separated by 0x01, as small structs. The
// fields view the request's text: they live as long as the handler runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wire.h"

namespace koru {

// The first N fields of the text: the last keeps any further separators, and
// fields the text does not reach are empty.
template <std::size_t N>
std::array<std::string_view, N> SplitFields(std::string_view text) {
  std::array<std::string_view, N> fields;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const auto at = text.find(kFieldSeparator);
    if (at == std::string_view::npos) {
      fields[i] = text;
      return fields;
    }
    fields[i] = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  fields[N - 1] = text;
  return fields;
}

struct LoginRequest {
  std::string_view Nickname, Password;
};
LoginRequest ParseLogin(std::string_view text);

// Invitations and the moderation requests: a room and a user.
struct RoomAndNickname {
  std::string_view Room, Nickname;
};
RoomAndNickname ParseRoomAndNickname(std::string_view text);

struct RoomTextRequest {
  std::string_view Room, Text;
};
RoomTextRequest ParseRoomText(std::string_view text);

// The values of the settings the sub code's bits name (RoomSettingBit).
struct RoomSettingsRequest {
  std::string_view Room, Topic, Colour, MemberLimit, Closed, Hidden;
};
RoomSettingsRequest ParseRoomSettings(std::string_view text);

// Private messages and address notes.
struct PersonalRequest {
  std::string_view Nickname, Text;
};
PersonalRequest ParsePersonal(std::string_view text);

struct RegistrationRequest {
  std::string_view Nickname, PasswordDigest, Profile1, Profile2, Profile3, Invisible;
};
RegistrationRequest ParseRegistration(std::string_view text);

// Reading, changing or deleting the own profile, proven by the current digest.
struct ProfileRequest {
  std::string_view CurrentDigest, NewDigest, Profile1, Profile2, Profile3, Invisible;
};
ProfileRequest ParseProfile(std::string_view text);

// A server operator ends a user's connection, and bans the address for the
// minutes given when any text follows the nickname's separator.
struct KickUserRequest {
  std::string_view Nickname;
  std::optional<int32_t> BanMinutes;
};
KickUserRequest ParseKickUser(std::string_view text);

}  // namespace koru
