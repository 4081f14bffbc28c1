// The settings of koru3srv.ini as the console shows and edits them: read with
// the defaults the server uses for a missing key, and written back key by key
// into the file held in memory, which then replaces the file once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile_file.h"

namespace koru {

struct SystemRoom {
  std::string Name;
  std::string Colour;  // six hexadecimal digits, or empty when the file held no proper colour
  std::string Topic;
};

struct Banner {
  std::string ImageUrl;
  std::string ClickUrl;  // may be empty
};

struct Configuration {
  // General
  std::string Chatname = "My KORU Chat";
  int32_t Port = 1995;
  std::string BindTo = "*";
  int32_t MaxUserRooms = -1;  // negative: no limit
  std::string CuiFile;
  // Users
  int32_t RegistrationDigest = 0;  // 0: registering needs no password
  bool OnlyRegistered = false;
  int32_t MaxUsers = 0;
  std::string IPList;
  int32_t Timeout = 15;  // idle minutes; 0: never
  // System rooms, one per key in file order
  std::vector<SystemRoom> SystemRooms;
  // Banners
  int32_t UpdateInterval = 0;
  std::vector<Banner> Banners;  // in file order
  // Web
  std::string WebOrigins;  // [Web] Origins as written: a comma list; empty: the server's own names
  // Limits against hostile clients, per client address and for the user
  // database (0: no limit). Read for display; the console writes none of the
  // section "Limits", so the keys stay in the file as they were.
  int32_t ConnectionsPerAddress = 32;
  int32_t ConnectionRatePerAddress = 10;  // a second
  int32_t ConnectionBurstPerAddress = 20;
  int32_t MaxRegisteredUsers = 100000;
  int32_t RegistrationsPerAddress = 20;  // an hour
  int32_t RoomsPerUser = 50;             // rooms one connection may be in at once
};

// Reads every setting; a missing or unreadable key gives the server's default.
// Every key of "System rooms" is a room, in file order (a repeated key is
// listed twice, with the value of its first occurrence). "Update interval"
// is read as a decimal number only (anything else gives 0) and is no banner.
Configuration ReadConfiguration(const ProfileFile& ini);

// Writes the settings into the profile in the console's order: General and
// Users key by key, every other key of theirs left as it was; "System rooms"
// and "Banners" erased and written whole, so they move to the end of the file.
// [Web] Origins is written when it holds something or the file had the key;
// a file without a [Web] section gets none for an empty list.
void WriteConfiguration(const Configuration& config, ProfileFile& ini);

// Reads the file at path, writes the settings into it and replaces it once
// (ProfileFile::Save). False when the file can't be read or replaced; errno
// tells why and the file is left as it was.
bool SaveConfiguration(const Configuration& config, const std::string& path);
// SaveConfiguration's first half: the new file written beside the old one,
// which it replaces on Commit (ProfileFile::Prepare).
std::optional<PendingSave> PrepareConfiguration(const Configuration& config, const std::string& path);

}  // namespace koru
