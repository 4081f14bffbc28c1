/*
 * Turns the engine's chat state and the cluster's users into one byte string and back.
 * SaveChatState writes the fields in a fixed order: format, serial counter, users, online list,
 * rooms, temporary bans, login counts and registration windows. LoadAll reads them back in exactly
 * that order. Users are built before rooms so that room members can point at them, and each user's
 * joined rooms are chained only after every room holds its members. Any read that fails or does
 * not match leaves the state cleared, never half loaded.
 */
#include "cluster_snapshot.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CRC32.h"
#include "room.h"
#include "snapshot_codec.h"

namespace koru::cluster {
namespace {

// LoadAll refuses a snapshot whose first number differs, so a snapshot in another layout is never
// misread.
constexpr uint64_t kFormat = 1;  // raised whenever the layout below changes

// Unordered tables go out sorted by key: every node writes one state in the
// same bytes, whatever order its tables grew in.
template <typename Map>
std::vector<typename Map::const_iterator> Sorted(const Map& map) {
  // Iterators rather than copies of the entries, so the map must stay unchanged while the result
  // is used.
  std::vector<typename Map::const_iterator> items;
  items.reserve(map.size());
  for (auto i = map.begin(); i != map.end(); ++i) items.push_back(i);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
  return items;
}

// Writes the entry count, then each entry in key order: the key (addresses as numbers, other keys
// as text), the failure count and three times. LoadCounts reads the same kinds in the same order.
template <typename Key>
void SaveCounts(SnapshotWriter& out, const LoginGuard::Table<Key>& table) {
  out.Number(table.size());
  for (const auto& item : Sorted(table)) {
    const auto& [key, count] = *item;
    if constexpr (std::is_same_v<Key, uint32_t>) {
      out.Number(key);
    } else {
      out.Text(key);
    }
    // Written as an unsigned number; LoadCounts casts it back to int.
    out.Number(static_cast<uint64_t>(count.Failures));
    out.Real(count.Last);
    out.Real(count.NextAnswer);
    out.Real(count.LockedUntil);
  }
}

// Stops at the first failed read and may leave a partial last entry, which LoadAll rejects through
// its final Ok check. A key that comes twice keeps the later values.
template <typename Key>
LoginGuard::Table<Key> LoadCounts(SnapshotReader& in) {
  LoginGuard::Table<Key> table;
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) {
    Key key;
    if constexpr (std::is_same_v<Key, uint32_t>) {
      key = static_cast<uint32_t>(in.Number());
    } else {
      key = in.Text();
    }
    LoginGuard::Count& count = table[key];
    count.Failures = static_cast<int>(in.Number());
    count.Last = in.Real();
    count.NextAnswer = in.Real();
    count.LockedUntil = in.Real();
  }
  return table;
}

// The identity fields come first (serial, member, connection, peer address, ending flag), because
// LoadUser needs them to build the connection before the engine user.
void SaveUser(SnapshotWriter& out, uint64_t serial, const ClusterUser& user) {
  const TActUser& u = *user.Engine;
  out.Number(serial);
  out.Text(user.Member);
  out.Number(user.Connection);
  out.Number(user.Link->PeerAddress());
  out.Flag(user.Link->Ending());
  out.Text(u.Nickname);
  out.Flag(u.Away);
  out.Text(u.AwayText);
  out.Text(u.PendingInvitation);
  // The account goes out as a nickname only, after a flag. LoadUser reads the text only when the
  // flag is set, then looks the account up among the registered users.
  out.Flag(u.Account != nullptr);
  if (u.Account) out.Text(u.Account->Nickname());
  out.Text(u.Colour);
  out.Flag(u.Hidden);
  out.Real(u.LastActivity);
  out.Number(u.JoinedRooms.size());
  // Rooms by name, in the order the user joined them, which rebuilds the same join order on load.
  for (const Membership& membership : u.JoinedRooms) out.Text(membership.Room->Name);
}

void SaveRoom(SnapshotWriter& out, const TRoom& room) {
  out.Text(room.Name);
  out.Text(room.Colour);
  out.Flag(room.Closed);
  out.Flag(room.Hidden);
  out.Flag(room.SystemRoom);
  out.Number(room.MemberLimit);
  out.Text(room.Topic);
  out.Number(room.BannedAddresses.size());
  for (const uint32_t address : room.BannedAddresses) out.Number(address);
  // The muted serials are sorted so that every node writes the same bytes for the same set.
  std::vector<uint64_t> muted(room.MutedWhileAway().begin(), room.MutedWhileAway().end());
  std::sort(muted.begin(), muted.end());
  out.Number(muted.size());
  for (const uint64_t serial : muted) out.Number(serial);
  out.Number(room.Members.size());
  for (const auto& entry : room.Members) {
    out.Text(entry.Name);
    // The engine's serial of the member, which LoadRoom looks up among the users already loaded.
    out.Number(entry.Value.User->Serial());
    out.Number(static_cast<uint64_t>(entry.Value.Rights));
    out.Flag(entry.Value.Muted);
  }
}

// The rooms each user had joined, in order of entry, chained once every room
// holds its members.
using JoinOrder = std::vector<std::pair<TActUser*, std::vector<std::string>>>;

// Returns false on a failed read, a serial already loaded, or an account missing from the
// registered users. The pointer stored in joins stays valid after the user moves into the map,
// because the TActUser lives in its own unique_ptr.
bool LoadUser(SnapshotReader& in, ServerState& state, ClusterUsers& users, const bool& applying,
              JoinOrder& joins) {
  const uint64_t serial = in.Number();
  ClusterUser user;
  user.Member = in.Text();
  user.Connection = in.Number();
  const auto address = static_cast<uint32_t>(in.Number());
  const bool ending = in.Flag();
  // Checked before anything is allocated. A duplicate serial would otherwise replace a user that
  // rooms may already point at.
  if (!in.Ok() || users.count(serial)) return false;
  // An empty session: the user's connection belongs to whichever node the member names, and no
  // local session exists here yet.
  user.Link = std::make_unique<ClusterConnection>(serial, address, std::weak_ptr<TUser>(), applying);
  if (ending) user.Link->SetEnding();
  // The connection must exist first, because the engine user is built on it.
  user.Engine = std::make_unique<TActUser>(state, *user.Link);
  TActUser& u = *user.Engine;
  u.Nickname = in.Text();
  u.Away = in.Flag();
  u.AwayText = in.Text();
  u.PendingInvitation = in.Text();
  if (in.Flag()) {
    u.Account = state.RegisteredUsers.Find(in.Text());
    if (!u.Account) return false;  // the snapshot's users file and its state disagree
  }
  u.Colour = in.Text();
  u.Hidden = in.Flag();
  u.LastActivity = in.Real();
  std::vector<std::string> rooms;
  // Only names are kept here: the rooms are read after all users and chained in LoadAll.
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) rooms.push_back(in.Text());
  joins.emplace_back(&u, std::move(rooms));
  users.emplace(serial, std::move(user));
  return in.Ok();
}

// A failed creation or a failed read of the name stops the whole load.
bool LoadRoom(SnapshotReader& in, ServerState& state, const ClusterUsers& users) {
  TRoom* room = TRoom::Create(state, in.Text());
  if (!room || !in.Ok()) return false;
  room->Colour = in.Text();
  room->Closed = in.Flag();
  room->Hidden = in.Flag();
  room->SystemRoom = in.Flag();
  room->MemberLimit = static_cast<uint16_t>(in.Number());
  room->Topic = in.Text();
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i)
    room->BannedAddresses.push_back(static_cast<uint32_t>(in.Number()));
  std::unordered_set<uint64_t> muted;
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) muted.insert(in.Number());
  room->RestoreMutedWhileAway(std::move(muted));
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) {
    std::string name = in.Text();
    const auto user = users.find(in.Number());
    const uint64_t rights = in.Number();
    const bool isMuted = in.Flag();
    // A member must name a loaded user. Rights above Owner are refused, so the cast below always
    // gives a defined RoomRights value.
    if (!in.Ok() || user == users.end() || rights > static_cast<uint64_t>(RoomRights::Owner)) return false;
    Membership& membership =
        room->Members.Append(std::move(name), Membership(*user->second.Engine, *room))->Value;
    membership.Rights = static_cast<RoomRights>(rights);
    membership.Muted = isMuted;
  }
  return in.Ok();
}

// Rooms and the online list are emptied before the users go, because both point at the engine
// users that the users map owns.
void Clear(ServerState& state, ClusterUsers& users) {
  while (!state.Rooms.empty()) state.Rooms.Erase(state.Rooms.begin());
  while (!state.OnlineUsers.empty()) state.OnlineUsers.Erase(state.OnlineUsers.begin());
  users.clear();
  state.TempBans.clear();
  state.Logins.Restore({});
  state.Registrations.Restore({});
}

bool LoadAll(SnapshotReader& in, ServerState& state, uint64_t& serials, ClusterUsers& users,
             const bool& applying) {
  // A format mismatch is refused before anything is read into the state.
  if (in.Number() != kFormat) return false;
  serials = in.Number();
  JoinOrder joins;
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i)
    if (!LoadUser(in, state, users, applying, joins)) return false;
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) {
    std::string name = in.Text();
    const auto user = users.find(in.Number());
    if (!in.Ok() || user == users.end()) return false;
    state.OnlineUsers.Append(std::move(name), user->second.Engine.get());
    user->second.Engine->JoinBroadcasts();  // another node's user: nothing to send it here
  }
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i)
    if (!LoadRoom(in, state, users)) return false;
  // A user's JoinedRooms refer to Membership objects inside the rooms, so this runs only after
  // every room holds its members. A listed room without this user as a member fails the load.
  for (auto& [user, rooms] : joins) {
    for (const std::string& name : rooms) {
      const auto room = state.Rooms.Find(name);
      Membership* membership = room == state.Rooms.end() ? nullptr : room->Value->MembershipOf(*user);
      if (!membership) return false;
      user->JoinedRooms.Append(*membership);
    }
  }
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) {
    TempBan ban;
    ban.Expiry = in.Real();
    ban.Address = static_cast<uint32_t>(in.Number());
    state.TempBans.push_back(ban);
  }
  LoginGuard::Counts counts;
  counts.Addresses = LoadCounts<uint32_t>(in);
  counts.Nicknames = LoadCounts<std::string>(in);
  counts.Pairs = LoadCounts<std::string>(in);
  state.Logins.Restore(std::move(counts));
  RegistrationQuota::Windows windows;
  for (uint64_t i = in.Count(); i > 0 && in.Ok(); --i) {
    const auto address = static_cast<uint32_t>(in.Number());
    RegistrationQuota::Window& window = windows[address];
    window.Start = in.Real();
    window.Count = static_cast<int32_t>(in.Number());
  }
  state.Registrations.Restore(std::move(windows));
  // Trailing bytes also fail the load.
  return in.Ok() && in.AtEnd();
}

}  // namespace

// Reserves an eighth more than the last snapshot's size. For example, an expected size of 80000
// reserves 90000 bytes, so the buffer seldom grows; an expected size of 0 reserves nothing.
std::string SaveChatState(const ServerState& state, uint64_t serials, const ClusterUsers& users,
                          std::size_t expected) {
  SnapshotWriter out(expected + expected / 8);
  out.Number(kFormat);
  out.Number(serials);
  out.Number(users.size());
  // The users map is ordered by serial, so this order is already the same on every node.
  for (const auto& [serial, user] : users) SaveUser(out, serial, user);
  out.Number(state.OnlineUsers.size());
  for (const auto& entry : state.OnlineUsers) {
    out.Text(entry.Name);
    out.Number(entry.Value->Serial());
  }
  out.Number(state.Rooms.size());
  for (const auto& entry : state.Rooms) SaveRoom(out, *entry.Value);
  out.Number(state.TempBans.size());
  for (const TempBan& ban : state.TempBans) {
    out.Real(ban.Expiry);
    out.Number(ban.Address);
  }
  const LoginGuard::Counts counts = state.Logins.Save();
  SaveCounts(out, counts.Addresses);
  SaveCounts(out, counts.Nicknames);
  SaveCounts(out, counts.Pairs);
  const RegistrationQuota::Windows& windows = state.Registrations.Save();
  out.Number(windows.size());
  for (const auto& item : Sorted(windows)) {
    const auto& [address, window] = *item;
    out.Number(address);
    out.Real(window.Start);
    out.Number(static_cast<uint64_t>(window.Count));
  }
  return out.Take();
}

// Clears before loading. On failure it clears again and zeroes the serial counter, so no
// half-loaded users or rooms remain.
bool LoadChatState(std::string_view bytes, ServerState& state, uint64_t& serials, ClusterUsers& users,
                   const bool& applying) {
  Clear(state, users);
  SnapshotReader in(bytes);
  if (LoadAll(in, state, serials, users, applying)) return true;
  Clear(state, users);
  serials = 0;
  return false;
}

// Slot i lies at offset i times kUserRecordSize. For example, three slots with slot 1 free give
// three records, the middle one all zeros.
std::string UserFileImage(const RegisteredUsers& users) {
  std::string image;
  image.reserve(users.SlotCount() * kUserRecordSize);
  for (std::size_t slot = 0; slot < users.SlotCount(); ++slot) {
    if (const UserRecord* record = users.Slot(slot)) {
      image.append(reinterpret_cast<const char*>(record->bytes().data()), kUserRecordSize);
    } else {
      image.append(kUserRecordSize, '\0');
    }
  }
  return image;
}

std::string ImageDigest(std::string_view image) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : image) crc = kCrcTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
  // The text is the checksum and the length joined by a slash, so two images of different sizes
  // always differ.
  return std::to_string(crc ^ 0xFFFFFFFFu) + "/" + std::to_string(image.size());
}

}  // namespace koru::cluster
