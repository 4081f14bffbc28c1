/*
 * Each connection's user: Admit lists the connection as online, joins it to the broadcasts and
 * then runs the user limit, IP list and temporary ban tests. HandleMessage splits each frame into
 * code, sub-code and text and hands it to Dispatch, which picks a handler. Cleanup undoes the
 * listing, the broadcast count and every room membership. The server-wide tables OnlineUsers,
 * TempBans, BroadcastReceivers and RegisteredUsers are shared with every other connection. The
 * free functions parse and format the small fields the handlers use.
 */
#include "act_user.h"

#include <algorithm>
#include <cstdio>

#include "ip_list.h"
#include "room.h"
#include "wire.h"

namespace koru {

std::string LogTimeText(OleDate date) {
  const std::tm t = LocalFromOleDate(date);
  char text[64];
  std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Only the first character counts: "1abc" gives 1, while "" or "x" gives the fallback.
int FlagFromText(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  if (text[0] == '0') return 0;
  if (text[0] == '1') return 1;
  return fallback;
}

// Bytes are counted, not characters: 1 to 20 bytes, each 33 or above and not 160. So space,
// control bytes and byte 160 are refused anywhere in the name.
bool IsValidNickname(std::string_view nickname) {
  if (nickname.empty() || nickname.size() > 20) return false;
  return std::all_of(nickname.begin(), nickname.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b != 160;
  });
}

// Exactly six hex digits in either case, so "00FFaa" passes while "#00FFaa" (seven characters)
// fails.
bool IsColourText(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Returns nothing when a set or clear would change nothing, for example SubSet on a flag already
// true. Any other sub-code returns the current value unchanged.
std::optional<bool> FlagAfter(uint8_t sub, bool current) {
  switch (sub) {
    case SubToggle:
      return !current;
    case SubSet:
      if (current) return std::nullopt;
      return true;
    case SubClear:
      if (!current) return std::nullopt;
      return false;
    default:
      return current;
  }
}

// The starting nickname is a space followed by the connection's serial, such as " 42".
// IsValidNickname refuses that name because of the space, so it cannot be registered.
TActUser::TActUser(ServerState& server, Connection& connection)
    : LastActivity(server.Time.Now()),
      Nickname(std::string(1, ' ').append(std::to_string(connection.Serial()))),
      server_(server),
      connection_(connection),
      peerAddressText_(DottedAddress(connection.PeerAddress())) {}

// ForgetWaiters drops the write callbacks registered with this object as owner, which capture
// this, so they do not outlive it.
TActUser::~TActUser() {
  server_.RegisteredUsers.ForgetWaiters(this);
  if (takesBroadcasts_) --server_.BroadcastReceivers;  // ended without its clean-up
}

std::string TActUser::LogId() const {
  // Appended, not "literal" + string: GCC 12's -Wrestrict misreads the latter
  // in optimised builds.
  return std::string("#")
      .append(std::to_string(Serial()))
      .append(" ")
      .append(DoorName(connection_.EntryDoor()));
}

std::string TActUser::LogTag() const {
  return std::string(" [").append(LogId()).append("]");
}

// takesBroadcasts_ keeps the count at one per connection. The count rises only when the server has
// a broadcaster and the connection accepts.
void TActUser::JoinBroadcasts() {
  if (takesBroadcasts_ || !server_.broadcaster() || !connection_.JoinBroadcasts()) return;
  takesBroadcasts_ = true;
  ++server_.BroadcastReceivers;
}

// The user is appended before the tests, so the size already includes it. With MaxUsers 100, the
// 101st connection sees 101 > 100 and is refused.
bool TActUser::Admit() {
  server_.OnlineUsers.Append(Nickname, this);
  JoinBroadcasts();
  if (server_.Log.Admit(LogKind::Connected, PeerAddress()))
    server_.Log.WriteLog("Incoming user connection from " + peerAddressText_ +
                         " - User connections: " + std::to_string(server_.OnlineUsers.size()) + LogTag());

  // Every test is made, and each refusing one sends its own notice.
  bool admitted = true;
  const std::string refused = "Refused user connection from " + peerAddressText_ + " - ";
  const int32_t maxUsers = server_.Config.MaxUsers;
  if (maxUsers > 0 && server_.OnlineUsers.size() > static_cast<std::size_t>(maxUsers)) {
    server_.Log.WriteLog(refused + "user limit of " + std::to_string(maxUsers) + " reached" + LogTag());
    Reply(MsgDisconnect, 0, ResFull, "");
    admitted = false;
  }
  if (!MatchIPList(peerAddressText_, server_.Config.UserIPList, true)) {
    server_.Log.WriteLog(refused + "address denied by the IP list" + LogTag());
    Reply(MsgDisconnect, 0, ResAddressRefused, "");
    admitted = false;
  }
  // TempBanExpiry also erases this address's expired bans from the shared list as a side effect.
  if (const auto expiry = TempBanExpiry()) {
    server_.Log.WriteLog(refused + "address banned from the server until " + LogTimeText(*expiry) + LogTag());
    Reply(MsgDisconnect, 0, ResTempBanned, "");
    admitted = false;
  }
  if (admitted) Reply(MsgHello, 0, ResOk, "3." + std::to_string(kBuildNumber));
  return admitted;
}

// Expired bans of the address are dropped; any ban still running refuses it,
// not only the first one entered.
std::optional<OleDate> TActUser::TempBanExpiry() {
  const OleDate now = server_.Time.Now();
  const uint32_t address = PeerAddress();
  std::erase_if(server_.TempBans,
                [&](const TempBan& ban) { return ban.Address == address && ban.Expiry <= now; });
  // The latest running ban is reported: bans to 10:00 and 12:00 give 12:00.
  std::optional<OleDate> latest;
  for (const TempBan& ban : server_.TempBans)
    if (ban.Address == address && (!latest || ban.Expiry > *latest)) latest = ban.Expiry;
  return latest;
}

void TActUser::HandleMessage(std::string_view message) {
  // A frame shorter than two bytes has no code and sub-code and is ignored, and LastActivity is
  // left untouched.
  if (message.size() < 2) return;
  const auto code = static_cast<uint8_t>(message[0]);
  const auto sub = static_cast<uint8_t>(message[1]);
  const std::string_view text = message.substr(2);
  LastActivity = server_.Time.Now();
  // When the handler queued a record write whose ticket is not yet durable, the connection waits
  // for that ticket. The reply a handler defers with AnswerWhenWritten is then not overtaken by
  // the next request.
  const uint64_t writtenBefore = server_.RegisteredUsers.LastTicket();
  Dispatch(code, sub, text);
  const uint64_t written = server_.RegisteredUsers.LastTicket();
  if (written != writtenBefore && written > server_.RegisteredUsers.Durable())
    connection_.WaitForRecords(written);
}

void TActUser::Dispatch(uint8_t code, uint8_t sub, std::string_view text) {
  switch (code) {
    case MsgJoinRoom:
      return HandleMsgJoinRoom(text);
    case MsgInvite:
      return HandleMsgInvite(text);
    case MsgAddressNote:
      return HandleMsgAddressNote(text);
    case MsgRoomText:
      return HandleMsgRoomText(sub, text);
    case MsgRoomSettings:
      return HandleMsgRoomSettings(sub, text);
    case MsgRoomInfo:
      return HandleMsgRoomInfo(text);
    case MsgAccount:
      return HandleMsgAccount(sub, text);
    case MsgHello:
      return HandleMsgHello();
    case MsgHidden:
      return HandleMsgHidden(sub);
    case MsgRoomRights:
      return HandleMsgRoomRights(sub, text);
    case MsgAway:
      return HandleMsgAway(sub, text);
    case MsgKick:
      return HandleMsgKick(text);
    case MsgLeaveRoom:
      return HandleMsgLeaveRoom(text);
    case MsgColour:
      return HandleMsgColour(text);
    case MsgMute:
      return HandleMsgMute(sub, text);
    case MsgBan:
      return HandleMsgBan(sub, text);
    case MsgKickUser:
      return HandleMsgKickUser(text);
    case MsgWhois:
      return HandleMsgWhois(text);
    case MsgPrivate:
      return HandleMsgPrivate(text);
    case MsgLogin:
      return HandleMsgLogin(text);
    default:
      return;  // codes only the server sends, and unknown codes
  }
}

// The entry is found by both name and pointer, so an entry another connection holds under the same
// name stays.
void TActUser::Cleanup() {
  const auto entry = server_.OnlineUsers.FindValue(Nickname, this);
  if (entry != server_.OnlineUsers.end()) server_.OnlineUsers.Erase(entry);
  if (takesBroadcasts_) {
    takesBroadcasts_ = false;
    --server_.BroadcastReceivers;
    connection_.LeaveBroadcasts();
  }
  // A mute lasts as long as the connection: the rooms need not remember this one's.
  for (Membership& membership : JoinedRooms) membership.Muted = false;
  while (!JoinedRooms.empty()) LeaveRoom(server_, *JoinedRooms.back().Room, *this);
  // Hidden users were never announced in the list, so no unlisting is sent for them.
  if (!Hidden) server_.SendToAllOnline(MakeFrame(MsgUserList, SubUnlisted, ResOk, Nickname));
  if (server_.Log.Admit(LogKind::Closed, PeerAddress()))
    server_.Log.WriteLog("Closed user connection for " + peerAddressText_ + " (" + LogName() +
                         ") - User connections: " + std::to_string(server_.OnlineUsers.size()) + LogTag());
}

void TActUser::Reply(uint8_t code, uint8_t sub, uint8_t result, std::string_view text) {
  connection_.Send(MakeFrame(code, sub, result, text));
}

bool TActUser::RequireLogin(uint8_t code) {
  if (LoggedIn()) return true;
  Reply(code, 0, ResNotLoggedIn, "");
  return false;
}

// The body starts with one zero byte, then the sender's nickname, colour and text, separated by
// kFieldSeparator.
void TActUser::SendPersonal(uint8_t kind, const TActUser& sender, std::string_view text) {
  std::string body(1, '\0');
  body += sender.Nickname;
  body += kFieldSeparator;
  body += sender.Colour;
  body += kFieldSeparator;
  body += text;
  Reply(MsgPersonal, kind, ResOk, body);
}

// Nothing is sent unless the addressee is away; the reply carries the addressee's name, away text
// and the extra field.
void TActUser::ReportAway(const TActUser& addressee, uint8_t code, std::string_view extra) {
  if (!addressee.Away) return;
  Reply(code, SubAway, ResOk,
        addressee.Nickname + kFieldSeparator + addressee.AwayText + kFieldSeparator + std::string(extra));
}

std::string TActUser::UserListEntry() const {
  return Nickname + kFieldSeparator + Colour + kFieldSeparator + RightsLetter(*this, RoomRights::Member);
}

void TActUser::AnnounceUser() {
  if (Hidden) return;
  server_.SendToAllOnline(MakeFrame(MsgUserList, SubListed, ResOk, UserListEntry()));
}

// The name is cut to kMaxRoomName before the lookup. The result is null when no such room exists
// or this user is not a member.
Membership* TActUser::JoinedRoom(std::string_view name) const {
  const auto room = server_.Rooms.Find(name.substr(0, kMaxRoomName));
  return room == server_.Rooms.end() ? nullptr : room->Value->MembershipOf(*this);
}

}  // namespace koru
