// A program folder of the console's own for a test: koru3srv.ini and
// koru3srv.udb written by hand, the main window and its dialogs created on
// it as the program creates them, and the files read back byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipwin.h"
#include "mainwin.h"
#include "roomwin.h"
#include "support/temp_folder.h"
#include "urlwin.h"
#include "user_record.h"

namespace koru::test {

struct UserSpec {
  std::string Nickname;
  bool Enabled = true;
  bool ChatOP = false;
  double RegisteredSince = 45000.5;
  double LastLogin = 0.0;
  int32_t Digest = 0;
};

// A record as the server writes it, with profile texts and a colour that the
// console must carry through unchanged.
inline UserRecord MakeRecord(const UserSpec& wanted) {
  UserRecord r;
  r.SetNickname(wanted.Nickname);
  r.SetPasswordDigest(wanted.Digest);
  r.SetProfile1("profile one of " + wanted.Nickname);
  r.SetProfile2("two");
  r.SetProfile3(std::string(200, 'p'));
  r.SetColour(0x123456);
  r.SetInvisible(wanted.Nickname.size() % 2 == 0);
  r.SetRegisteredSince(wanted.RegisteredSince);
  r.SetLastLogin(wanted.LastLogin);
  r.SetEnabled(wanted.Enabled);
  r.SetChatOP(wanted.ChatOP);
  return r;
}

// A free slot as the server leaves it: the record with its length byte 0.
inline UserRecord FreeSlot(const std::string& formerNickname) {
  UserRecord r = MakeRecord({formerNickname});
  r.MarkFree();
  return r;
}

inline std::string BytesOf(const UserRecord& r) {
  return std::string(r.bytes().begin(), r.bytes().end());
}

inline std::string DatabaseOf(const std::vector<UserRecord>& records) {
  std::string bytes;
  for (const auto& r : records) bytes += BytesOf(r);
  return bytes;
}

inline std::vector<UserRecord> RecordsIn(const std::string& bytes) {
  std::vector<UserRecord> records;
  for (std::size_t at = 0; at + kUserRecordSize <= bytes.size(); at += kUserRecordSize)
    records.push_back(UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
  return records;
}

// The main window on a folder, with the dialogs created after it, as the
// program does.
struct Console {
  explicit Console(const TempFolder& folder) : Main(std::make_unique<Tmainform>(folder.Path())) {
    Main->SetDialogs(&Rooms, &Banners, &Ips);
    if (Main->Loaded()) Main->show();
  }
  std::unique_ptr<Tmainform> Main;
  Troomform Rooms;
  Turlform Banners;
  Tipform Ips;
};

}  // namespace koru::test
