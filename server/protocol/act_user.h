// TActUser: one chat connection as the protocol sees it. Its fields, the shared
// operations every request handler is built from, the dispatch, admission and
// clean-up. The handlers of each request group live in a file of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connection.h"
#include "membership.h"
#include "ole_date.h"
#include "server_state.h"
#include "user_record.h"

namespace koru {

class TRoom;
struct ModerationTarget;

// 0 for a text starting with "0", 1 for "1", the fallback otherwise.
int FlagFromText(std::string_view text, int fallback);

// 1 to 20 bytes, each from 33 to 255 but not 160.
bool IsValidNickname(std::string_view nickname);

// A date-time as the log writes it: "yyyy.mm.dd hh:nn:ss".
std::string LogTimeText(OleDate date);

// Six hexadecimal digits.
bool IsColourText(std::string_view text);

// A flag after a toggle (0), set (21) or clear (22) sub code; any other sub
// code leaves it as it is. Nothing when a set finds the flag set or a clear
// finds it clear: such a request stops without a message.
std::optional<bool> FlagAfter(uint8_t sub, bool current);

class TActUser {
 public:
  TActUser(ServerState& server, Connection& connection);
  ~TActUser();
  TActUser(const TActUser&) = delete;
  TActUser& operator=(const TActUser&) = delete;

  // Joins OnlineUsers and makes the admission tests; false when refused (the
  // refusals have been sent and the connection is to be closed).
  bool Admit();
  // One complete message, without its 0x1F.
  void HandleMessage(std::string_view message);
  // After the connection ended: leaves OnlineUsers and every room.
  void Cleanup();

  // Shared operations.
  void Reply(uint8_t code, uint8_t sub, uint8_t result, std::string_view text);
  void Send(const Frame& frame) { connection_.Send(frame); }
  // Its connection takes news for every online user through the server's broadcaster.
  bool TakesBroadcasts() const { return takesBroadcasts_; }
  // From now on when its connection can (Admit does it; so does a cluster's
  // snapshot for the users it brings).
  void JoinBroadcasts();
  void Disconnect() { connection_.Disconnect(); }
  bool RequireLogin(uint8_t code);
  bool LoggedIn() const { return !Nickname.empty() && Nickname[0] != ' '; }
  bool IsChatOP() const { return Account && Account->ChatOP(); }
  void SendPersonal(uint8_t kind, const TActUser& sender, std::string_view text);
  // Tells this user (the sender of a request) that the addressee is away.
  void ReportAway(const TActUser& addressee, uint8_t code, std::string_view extra);
  void AnnounceUser();
  // The membership of the room of that name (any letter case, cut as room
  // names are); nothing when the user is not in it.
  Membership* JoinedRoom(std::string_view name) const;
  // Nickname, colour and display letter: an entry of the server's user list.
  std::string UserListEntry() const;

  uint32_t PeerAddress() const { return connection_.PeerAddress(); }
  const std::string& PeerAddressText() const { return peerAddressText_; }
  uint64_t Serial() const { return connection_.Serial(); }
  // " [#12 tcp]": the connection's id (its serial) and the door it came in
  // by, at the end of every log line about it.
  std::string LogTag() const;
  // The id and door alone: "#12 tcp".
  std::string LogId() const;
  // The nickname for a log line; "not logged in" before the first login.
  std::string LogName() const { return LoggedIn() ? Nickname : std::string("not logged in"); }

  // The connection's fields.
  bool Away = false;
  std::string AwayText;
  std::string PendingInvitation;
  UserRecord* Account = nullptr;  // owned by RegisteredUsers
  std::string Colour = "000000";
  bool Hidden = true;
  OleDate LastActivity;
  std::string Nickname;             // a blank and the serial until the first login
  ::koru::JoinedRooms JoinedRooms;  // in order of entry

 private:
  void Dispatch(uint8_t code, uint8_t sub, std::string_view text);
  // Connection and login.
  void HandleMsgLogin(std::string_view text);
  void HandleMsgHello();
  // Rooms.
  void HandleMsgJoinRoom(std::string_view text);
  void HandleMsgLeaveRoom(std::string_view text);
  void HandleMsgInvite(std::string_view text);
  void HandleMsgRoomText(uint8_t sub, std::string_view text);
  void HandleMsgRoomInfo(std::string_view text);
  void HandleMsgRoomSettings(uint8_t sub, std::string_view text);
  // Moderation.
  void HandleMsgRoomRights(uint8_t sub, std::string_view text);
  void HandleMsgKick(std::string_view text);
  void HandleMsgMute(uint8_t sub, std::string_view text);
  void HandleMsgBan(uint8_t sub, std::string_view text);
  void HandleMsgKickUser(std::string_view text);
  // The common start of the moderation requests: the sender's membership and
  // the user acted on; nothing when the request ends there.
  std::optional<ModerationTarget> FindModerationTarget(uint8_t code, std::string_view text);
  // Personal.
  void HandleMsgPrivate(std::string_view text);
  void HandleMsgAddressNote(std::string_view text);
  void HandleMsgAway(uint8_t sub, std::string_view text);
  void HandleMsgHidden(uint8_t sub);
  void HandleMsgColour(std::string_view text);
  void HandleMsgWhois(std::string_view text);
  std::string IdleSecondsText(const TActUser& user) const;
  // Accounts.
  void HandleMsgAccount(uint8_t sub, std::string_view text);
  void RegisterAccount(std::string_view text);
  // The answer of a request that changed records, once they are on disk: ok
  // runs then; a failed write is answered "full" instead (the protocol has
  // no result for a disk that takes nothing more).
  void AnswerWhenWritten(uint8_t sub, std::function<void()> ok);

  // The end of the latest ban of the peer's address still running, if any.
  std::optional<OleDate> TempBanExpiry();
  LogWriter& Log() { return server_.Log; }

  ServerState& server_;
  Connection& connection_;
  std::string peerAddressText_;
  bool takesBroadcasts_ = false;
};

}  // namespace koru
