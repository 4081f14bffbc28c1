/*
 * ReadSettings fills a Settings from a ProfileFile, one key at a time, section by section. Each
 * read passes the struct's own default as the fallback, so an absent key keeps the value
 * settings.h gives it. Numeric limits are clamped on the way in, so that later code never sees a
 * value below the floor it expects. The result is returned by value.
 */
#include "settings.h"

#include <algorithm>

#include "ansi_text.h"

namespace koru {

// The text fields read with "" as fallback also default to empty in the struct, so an absent key
// gives the same value either way.
Settings ReadSettings(const ProfileFile& ini) {
  Settings s;
  s.Chatname = ini.ReadText("General", "Chatname", s.Chatname);
  s.Port = ini.ReadInteger("General", "Port", s.Port);
  s.BindTo = ini.ReadText("General", "BindTo", s.BindTo);
  s.MaxUserRooms = ini.ReadInteger("General", "Maximum number of user rooms", s.MaxUserRooms);
  s.CuiFile = ini.ReadText("General", "CUI file", "");
  s.LogFile = ini.ReadText("General", "Log file", "");

  // The whole section is taken as raw name/value pairs, with no key filtered out.
  s.SystemRoomValues = ini.SectionEntries("System rooms");

  s.OnlyRegistered = ini.ReadBool("Users", "Only registered users", s.OnlyRegistered);
  s.MaxUsers = ini.ReadInteger("Users", "Maximum number of users", s.MaxUsers);
  s.RegistrationPassword = ini.ReadInteger("Users", "Registration password", s.RegistrationPassword);
  s.UserIPList = SplitCommaText(ini.ReadText("Users", "IPList", ""));
  s.Timeout = ini.ReadInteger("Users", "Timeout", s.Timeout);

  s.BannerInterval = ini.ReadInteger("Banners", "Update interval", s.BannerInterval);
  s.BannerList = ini.SectionEntries("Banners");
  // The interval key sits in the same [Banners] section as the banner pairs. Without this erase,
  // it would be taken as a banner whose image address is "Update interval".
  std::erase_if(s.BannerList, [](const auto& entry) { return SameName(entry.first, "Update interval"); });

  // Clamped with std::max, so a negative value becomes 0, which these fields read as "none" or "no
  // limit"; for example, -5 gives 0.
  s.OutputBudgetMiB = std::max(0, ini.ReadInteger("Limits", "Output budget MiB", s.OutputBudgetMiB));
  s.InputBudgetMiB = std::max(0, ini.ReadInteger("Limits", "Input budget MiB", s.InputBudgetMiB));
  s.Pacing = ini.ReadBool("Limits", "Pacing", s.Pacing);
  // The rates and bursts floored at 1 have no "no limit" meaning for 0, so 0 or -3 becomes 1.
  s.PacingRate = std::max(1, ini.ReadInteger("Limits", "Pacing rate", s.PacingRate));
  s.PacingBurst = std::max(1, ini.ReadInteger("Limits", "Pacing burst", s.PacingBurst));
  s.LogSizeMiB = std::max(0, ini.ReadInteger("Limits", "Log size MiB", s.LogSizeMiB));
  s.ConnectionsPerAddress =
      std::max(0, ini.ReadInteger("Limits", "Connections per address", s.ConnectionsPerAddress));
  s.ConnectionRatePerAddress =
      std::max(0, ini.ReadInteger("Limits", "Connection rate per address", s.ConnectionRatePerAddress));
  s.ConnectionBurstPerAddress =
      std::max(1, ini.ReadInteger("Limits", "Connection burst per address", s.ConnectionBurstPerAddress));
  s.MaxRegisteredUsers = std::max(0, ini.ReadInteger("Limits", "Registered users", s.MaxRegisteredUsers));
  s.RegistrationsPerAddress =
      std::max(0, ini.ReadInteger("Limits", "Registrations per address", s.RegistrationsPerAddress));
  s.TlsHandshakes = std::max(0, ini.ReadInteger("Limits", "TLS handshakes", s.TlsHandshakes));
  s.TlsHandshakesPerAddress =
      std::max(0, ini.ReadInteger("Limits", "TLS handshakes per address", s.TlsHandshakesPerAddress));
  s.TlsHandshakeRate = std::max(0, ini.ReadInteger("Limits", "TLS handshake rate", s.TlsHandshakeRate));
  s.MemoryMiB = std::max(0, ini.ReadInteger("Limits", "Memory MiB", s.MemoryMiB));
  s.RoomsPerUser = std::max(0, ini.ReadInteger("Limits", "Rooms per user", s.RoomsPerUser));
  // Ports are not clamped; 0 keeps the listener off.
  s.WebPort = ini.ReadInteger("Web", "Port", s.WebPort);
  s.WebBindTo = ini.ReadText("Web", "BindTo", s.WebBindTo);
  s.WebTrustedProxy = ini.ReadText("Web", "TrustedProxy", "");
  s.WebTls = ini.ReadBool("Web", "TLS", s.WebTls);
  s.WebOrigins = SplitCommaText(ini.ReadText("Web", "Origins", ""));
  s.TlsPort = ini.ReadInteger("TLS", "Port", s.TlsPort);
  s.TlsBindTo = ini.ReadText("TLS", "BindTo", s.TlsBindTo);
  s.TlsCertificate = ini.ReadText("TLS", "Certificate", "");
  s.TlsKey = ini.ReadText("TLS", "Key", "");
  s.ClusterRedis = ini.ReadText("Cluster", "Redis", "");
  s.ClusterNode = ini.ReadText("Cluster", "Node", "");
  s.ClusterUser = ini.ReadText("Cluster", "User", "");
  s.ClusterPassword = ini.ReadText("Cluster", "Password", "");
  return s;
}

}  // namespace koru
