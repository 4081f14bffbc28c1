// TRoom: a named group of connections that talk to each other, with its
// settings, its members (each a Membership) and the entry and leave rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "membership.h"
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
  // The member leaves. True when that left a user room empty: the caller then
  // dissolves it (DissolveRoom); otherwise the members hear of the departure.
  [[nodiscard]] bool Leave(TActUser& user);
  // One room event, built once and queued to every member in order of entry.
  void SendToRoom(uint8_t event, uint8_t sub, const TActUser* actor, std::string_view text);
  std::string Describe() const;
  void Publish();

  // The user's membership of this room; nothing when the user is no member.
  Membership* MembershipOf(const TActUser& user);
  // The member of that nickname (any letter case); nothing when none is.
  Membership* FindMember(std::string_view nickname);
  // The user's entry follows the nickname it has now.
  void MemberRenamed(const TActUser& user, std::string_view oldNickname);
  // The serials muted here while away, and set back (a node of a cluster that joins).
  const std::unordered_set<uint64_t>& MutedWhileAway() const { return mutedWhileAway_; }
  void RestoreMutedWhileAway(std::unordered_set<uint64_t> serials) { mutedWhileAway_ = std::move(serials); }

  std::vector<uint32_t> BannedAddresses;
  std::string Colour = "FFFFFF";
  bool Closed = false;
  bool Hidden = false;
  bool SystemRoom = false;
  uint16_t MemberLimit = 0;  // 0: no limit
  std::string Name;
  std::string Topic;
  NameList<Membership> Members;  // nickname to membership, in order of entry

 private:
  TRoom(ServerState& server, std::string name) : Name(std::move(name)), server_(server) {}
  void Refuse(TActUser& user, uint8_t result, bool knock);

  ServerState& server_;
  // Connections muted here that left: a mute lasts as long as the connection,
  // so it holds again when they come back. Serials never repeat in a run.
  std::unordered_set<uint64_t> mutedWhileAway_;
};

// Tells everyone that the room is gone and removes it from Rooms; the room is
// destroyed, so nothing may touch it afterwards.
void DissolveRoom(ServerState& server, TRoom& room);

// The user leaves the room, and a user room left empty is dissolved.
void LeaveRoom(ServerState& server, TRoom& room, TActUser& user);

}  // namespace koru
