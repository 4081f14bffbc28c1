/*
 * Each parser splits the text into its fixed count of fields with SplitFields and fills the
 * matching struct from the views. Missing fields come out empty, and extra separators stay in the
 * last field.
 */
#include "request_fields.h"

#include "profile_file.h"

namespace koru {

LoginRequest ParseLogin(std::string_view text) {
  const auto f = SplitFields<2>(text);
  return {f[0], f[1]};
}

RoomAndNickname ParseRoomAndNickname(std::string_view text) {
  const auto f = SplitFields<2>(text);
  return {f[0], f[1]};
}

RoomTextRequest ParseRoomText(std::string_view text) {
  const auto f = SplitFields<2>(text);
  return {f[0], f[1]};
}

RoomSettingsRequest ParseRoomSettings(std::string_view text) {
  const auto f = SplitFields<6>(text);
  return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

PersonalRequest ParsePersonal(std::string_view text) {
  const auto f = SplitFields<2>(text);
  return {f[0], f[1]};
}

RegistrationRequest ParseRegistration(std::string_view text) {
  const auto f = SplitFields<6>(text);
  return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

ProfileRequest ParseProfile(std::string_view text) {
  const auto f = SplitFields<6>(text);
  return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

KickUserRequest ParseKickUser(std::string_view text) {
  const auto f = SplitFields<2>(text);
  KickUserRequest request{f[0], std::nullopt};
  // An empty ban field leaves BanMinutes unset. Text that ParseNumber rejects gives a ban of 0
  // minutes rather than none.
  if (!f[1].empty()) request.BanMinutes = ParseNumber(f[1]).value_or(0);
  return request;
}

}  // namespace koru
