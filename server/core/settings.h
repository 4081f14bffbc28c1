// Every setting of koru3srv.ini, read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profile_file.h"

namespace koru {

struct Settings {
  // General
  std::string Chatname = "My KORU Chat";
  int32_t Port = 1995;
  std::string BindTo = "*";
  int32_t MaxUserRooms = -1;  // negative: no limit
  std::string CuiFile;        // online-users file; empty: none
  // System rooms: room name = colour "," topic
  ProfileEntries SystemRoomValues;
  // Users
  bool OnlyRegistered = false;
  int32_t MaxUsers = 0;              // 0 or negative: no limit
  int32_t RegistrationPassword = 0;  // digest; 0: registering needs no password
  std::vector<std::string> UserIPList;
  int32_t Timeout = 15;  // idle minutes; 0 or negative: never
  // Banners
  int32_t BannerInterval = 0;
  ProfileEntries BannerList;  // image address = target address
  // Web: the browser client and its WebSocket
  int32_t WebPort = 0;        // 0: no web listener
  std::string WebBindTo = "*";
  std::string WebTrustedProxy;  // a reverse proxy whose X-Forwarded-For is believed; empty: none
};

// Reads the settings in the server's order with its defaults.
Settings ReadSettings(const ProfileFile& profile);

}  // namespace koru
