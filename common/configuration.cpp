/*
 * Copies the ini file's sections into a Configuration value and back. Reading passes each field's
 * default as the fallback, so a missing key keeps it; writing updates General, Users and Web key
 * by key but rebuilds System rooms and Banners whole. SaveConfiguration loads, writes and replaces
 * the file in one call, while PrepareConfiguration stops before the replacement and hands back the
 * pending save.
 */
#include "configuration.h"

#include "ansi_text.h"
#include "system_room_value.h"

namespace koru {
namespace {

constexpr char kGeneral[] = "General";
constexpr char kUsers[] = "Users";
constexpr char kLimits[] = "Limits";
constexpr char kSystemRooms[] = "System rooms";
constexpr char kBanners[] = "Banners";
constexpr char kUpdateInterval[] = "Update interval";
constexpr char kWeb[] = "Web";
constexpr char kOrigins[] = "Origins";

// "Update interval" takes decimal numbers only: the "$" form gives 0 as any
// other unreadable text does.
int32_t DecimalValue(const std::string& text) {
  // Leading blanks are skipped so that " $10" is caught too; text ParseNumber can't read gives 0.
  const auto firstNonBlank = text.find_first_not_of(' ');
  if (firstNonBlank != std::string::npos && text[firstNonBlank] == '$') return 0;
  return ParseNumber(text).value_or(0);
}

}  // namespace

Configuration ReadConfiguration(const ProfileFile& ini) {
  Configuration c;
  // Each read passes the current field as the default, so the defaults live only in the struct.
  c.Chatname = ini.ReadText(kGeneral, "Chatname", c.Chatname);
  c.Port = ini.ReadInteger(kGeneral, "Port", c.Port);
  c.BindTo = ini.ReadText(kGeneral, "BindTo", c.BindTo);
  c.MaxUserRooms = ini.ReadInteger(kGeneral, "Maximum number of user rooms", c.MaxUserRooms);
  c.CuiFile = ini.ReadText(kGeneral, "CUI file", c.CuiFile);
  c.RegistrationDigest = ini.ReadInteger(kUsers, "Registration password", c.RegistrationDigest);
  c.OnlyRegistered = ini.ReadBool(kUsers, "Only registered users", c.OnlyRegistered);
  c.MaxUsers = ini.ReadInteger(kUsers, "Maximum number of users", c.MaxUsers);
  c.IPList = ini.ReadText(kUsers, "IPList", c.IPList);
  c.Timeout = ini.ReadInteger(kUsers, "Timeout", c.Timeout);
  c.WebOrigins = ini.ReadText(kWeb, kOrigins, c.WebOrigins);
  c.ConnectionsPerAddress = ini.ReadInteger(kLimits, "Connections per address", c.ConnectionsPerAddress);
  c.ConnectionRatePerAddress =
      ini.ReadInteger(kLimits, "Connection rate per address", c.ConnectionRatePerAddress);
  c.ConnectionBurstPerAddress =
      ini.ReadInteger(kLimits, "Connection burst per address", c.ConnectionBurstPerAddress);
  c.MaxRegisteredUsers = ini.ReadInteger(kLimits, "Registered users", c.MaxRegisteredUsers);
  c.RegistrationsPerAddress =
      ini.ReadInteger(kLimits, "Registrations per address", c.RegistrationsPerAddress);
  c.RoomsPerUser = ini.ReadInteger(kLimits, "Rooms per user", c.RoomsPerUser);

  // Every key becomes a room, whatever its value holds.
  for (const std::string& key : ini.SectionKeys(kSystemRooms)) {
    SystemRoomValue value = ParseSystemRoomValue(ini.ReadText(kSystemRooms, key, ""));
    c.SystemRooms.push_back({key, std::move(value.Colour), std::move(value.Topic)});
  }

  bool intervalFound = false;
  for (const std::string& key : ini.SectionKeys(kBanners)) {
    std::string value = ini.ReadText(kBanners, key, "");
    // Matched case-blind, so "update interval" is caught too.
    if (SameName(key, kUpdateInterval)) {
      // The first such line gives the interval; none of them is a banner.
      if (!intervalFound) c.UpdateInterval = DecimalValue(value);
      intervalFound = true;
      continue;
    }
    c.Banners.push_back({key, std::move(value)});
  }
  return c;
}

void WriteConfiguration(const Configuration& c, ProfileFile& ini) {
  // Every number goes back in decimal, whatever form the file held it in.
  const auto number = [](int32_t value) { return std::to_string(value); };
  ini.Write(kGeneral, "Chatname", c.Chatname);
  ini.Write(kGeneral, "Port", number(c.Port));
  ini.Write(kGeneral, "BindTo", c.BindTo);
  ini.Write(kGeneral, "Maximum number of user rooms", number(c.MaxUserRooms));
  ini.Write(kGeneral, "CUI file", c.CuiFile);
  ini.Write(kUsers, "Registration password", number(c.RegistrationDigest));
  ini.Write(kUsers, "Only registered users", c.OnlyRegistered ? "1" : "0");
  ini.Write(kUsers, "Maximum number of users", number(c.MaxUsers));
  ini.Write(kUsers, "IPList", c.IPList);
  ini.Write(kUsers, "Timeout", number(c.Timeout));
  // Value tells whether the key exists at all; without it and with an empty list, no [Web] section
  // is added.
  if (!c.WebOrigins.empty() || ini.Value(kWeb, kOrigins)) ini.Write(kWeb, kOrigins, c.WebOrigins);

  // Erasing first drops keys the console no longer holds and puts the section at the end when it
  // is written again.
  ini.EraseSection(kSystemRooms);
  for (const SystemRoom& room : c.SystemRooms)
    ini.Write(kSystemRooms, room.Name, SystemRoomValueText(room.Colour, room.Topic));

  ini.EraseSection(kBanners);
  // The interval is written first in Banners, ahead of every banner key.
  ini.Write(kBanners, kUpdateInterval, number(c.UpdateInterval));
  for (const Banner& banner : c.Banners) ini.Write(kBanners, banner.ImageUrl, banner.ClickUrl);
}

bool SaveConfiguration(const Configuration& config, const std::string& path) {
  // Nothing is written when the file can't be loaded.
  std::optional<ProfileFile> ini = ProfileFile::LoadForUpdate(path, kConsoleProfileLimits);
  if (!ini) return false;
  WriteConfiguration(config, *ini);
  return ini->Save(path);
}

std::optional<PendingSave> PrepareConfiguration(const Configuration& config, const std::string& path) {
  std::optional<ProfileFile> ini = ProfileFile::LoadForUpdate(path, kConsoleProfileLimits);
  if (!ini) return std::nullopt;
  WriteConfiguration(config, *ini);
  return ini->Prepare(path);
}

}  // namespace koru
