// TRoom: a named group of connections that talk to each other, with its
// settings, its rights sets, and the entry and leave rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "name_list.h"

namespace koru {

class TActUser;
struct ServerState;

inline constexpr std::string_view kRoomExistsError = "The room already exists.";

class TRoom {
 public:
  // Appends a new room to Rooms; nothing (and kRoomExistsError for the caller
  // to report) when a room of that name exists.
  static TRoom* Create(ServerState& server, std::string name);

  void Join(TActUser& user, bool invited);
  // The member leaves; an empty user room is destroyed, so the caller must not
  // touch the room afterwards.
  void Leave(TActUser& user);
  // One room event, built once and queued to every member in order of entry.
  void SendToRoom(uint8_t event, uint8_t sub, const TActUser* actor, std::string_view text);
  std::string Describe() const;
  void Publish();

  bool IsOperator(const TActUser* user) const;
  void AddOperator(TActUser* user);
  void RemoveOperator(TActUser* user);
  bool IsMuted(const TActUser& user) const;

  std::vector<uint32_t> BannedAddresses;
  std::string Colour = "FFFFFF";
  bool Closed = false;
  bool Hidden = false;
  bool SystemRoom = false;
  std::unordered_set<uint64_t> Muted;  // connection serials; they outlive a membership
  uint16_t MemberLimit = 0;            // 0: no limit
  std::string Name;
  std::string Topic;
  TActUser* Owner = nullptr;
  std::vector<TActUser*> Operators;
  NameList<TActUser*> Members;  // nickname to connection, in order of entry

 private:
  TRoom(ServerState& server, std::string name) : Name(std::move(name)), server_(server) {}
  void Refuse(TActUser& user, uint8_t result, bool knock);
  void Destroy();

  ServerState& server_;
};

}  // namespace koru
