// Requests that concern one user rather than a room: private messages, address
// notes, away, hidden, colour and user information.
#include <cmath>
#include <cstdio>

#include "act_user.h"
#include "request_cost.h"
#include "request_fields.h"
#include "room.h"
#include "wire.h"

namespace koru {

void TActUser::HandleMsgPrivate(std::string_view text) {
  if (!RequireLogin(MsgPrivate)) return;
  const PersonalRequest request = ParsePersonal(text);
  const auto addressee = server_.OnlineUsers.Find(request.Nickname);
  if (addressee == server_.OnlineUsers.end()) return Reply(MsgPrivate, 0, ResNoSuchUser, request.Nickname);

  TActUser& to = *addressee->Value;
  ReportAway(to, MsgPrivate, "");
  Reply(
      MsgPrivate, 0, ResOk,
      std::string(request.Nickname) + kFieldSeparator + Colour + kFieldSeparator + std::string(request.Text));
  to.SendPersonal(PersonalPrivate, *this, request.Text);
}

void TActUser::HandleMsgAddressNote(std::string_view text) {
  if (!RequireLogin(MsgAddressNote)) return;
  const PersonalRequest request = ParsePersonal(text);
  const auto addressee = server_.OnlineUsers.Find(request.Nickname);
  if (addressee == server_.OnlineUsers.end())
    return Reply(MsgAddressNote, 0, ResNoSuchUser, request.Nickname);

  TActUser& to = *addressee->Value;
  ReportAway(to, MsgAddressNote, "");
  to.SendPersonal(PersonalAddressNote, *this,
                  PeerAddressText() + kFieldSeparator + std::string(request.Text));
}

void TActUser::HandleMsgAway(uint8_t sub, std::string_view text) {
  if (!RequireLogin(MsgAway)) return;
  const bool away = sub != SubClear;
  if (!away && !Away) return;
  // The away text is shown inside whois fields and event texts; separators in
  // it would let a user forge what others see.
  if (away &&
      (text.find(kFieldSeparator) != std::string_view::npos || text.find(kItemEnd) != std::string_view::npos))
    return;

  Away = away;
  if (away) AwayText = text.substr(0, kMaxAwayText);
  uint32_t reached = 0;
  for (const Membership& membership : JoinedRooms) {
    membership.Room->SendToRoom(EvtAway, away ? '1' : '0', this,
                                AwayText + kFieldSeparator + RightsLetter(*this, membership.Rights));
    ++reached;
  }
  AnnounceUser();
  connection_.ChargeWork(kCostPerRoomReached * reached);
  if (!away) AwayText.clear();
}

void TActUser::HandleMsgHidden(uint8_t sub) {
  if (!RequireLogin(MsgHidden)) return;
  const auto hidden = FlagAfter(sub, Hidden);
  if (!hidden) return;
  Hidden = *hidden;
  if (Hidden) {
    server_.SendToAllOnline(MakeFrame(MsgUserList, SubUnlisted, ResOk, Nickname));
  } else {
    server_.SendToAllOnline(MakeFrame(MsgUserList, SubListed, ResOk, UserListEntry()));
  }
  Reply(MsgHidden, Hidden ? '1' : '0', ResOk, "");
}

void TActUser::HandleMsgColour(std::string_view text) {
  if (!RequireLogin(MsgColour)) return;
  if (!IsColourText(text)) return;
  Colour = text;
  if (Account) {
    Account->SetColour(static_cast<int32_t>(std::stoul(Colour, nullptr, 16)));
    server_.RegisteredUsers.Write(*Account);
  }
  uint32_t reached = 0;
  for (const Membership& membership : JoinedRooms) {
    membership.Room->SendToRoom(EvtColour, 0, this, "");
    ++reached;
  }
  AnnounceUser();
  connection_.ChargeWork(kCostPerRoomReached * reached);
}

// The record's colour number as whois shows it: at least six upper-case
// hexadecimal digits, and every digit of a number above FFFFFF (nothing holds
// this text, so nothing cuts it as a connection's colour is cut).
static std::string RecordColourText(int32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "%.6X", static_cast<unsigned>(colour));
  return text;
}

// Seconds since the user's last activity, as the server has always counted
// them: days times 86399.99999999981, rounded half to even.
std::string TActUser::IdleSecondsText(const TActUser& user) const {
  const OleDate now = server_.Time.Now();
  const double seconds = std::nearbyint((now - user.LastActivity) * 86399.99999999981);
  if (seconds >= -2147483648.0 && seconds <= 2147483647.0)
    return std::to_string(static_cast<int64_t>(seconds));
  char line[128];
  std::snprintf(line, sizeof line, "Additionally information: %.15g:%.15g", user.LastActivity, now);
  server_.PrintLine("Fatal error 915: Please contact vantel's support at " + server_.SupportAddress);
  server_.PrintLine(line);
  return "0";
}

void TActUser::HandleMsgWhois(std::string_view text) {
  if (!RequireLogin(MsgWhois)) return;
  const auto online = server_.OnlineUsers.Find(text);
  const TActUser* user = online != server_.OnlineUsers.end() ? online->Value : nullptr;
  const UserRecord* record = server_.RegisteredUsers.Find(text);
  if (!user && !record) return Reply(MsgWhois, 0, ResNoSuchUser, text);

  std::string fields[10];
  if (user) {
    fields[0] = user->Nickname;
    fields[1] = user->Colour;
    fields[2].assign(1, user->Away ? '1' : '0');
    fields[3] = user->AwayText;
    fields[4] = IdleSecondsText(*user);
    if (IsChatOP()) fields[5] = user->PeerAddressText();
  }
  if (record) {
    fields[0] = record->Nickname();
    fields[1] = RecordColourText(record->Colour());
    fields[6] = record->Profile1();
    fields[7] = record->Profile2();
    fields[8] = record->Profile3();
    fields[9].assign(1, record->ChatOP() ? '1' : '0');
  }
  std::string reply = fields[0];
  for (int i = 1; i < 10; ++i) reply += kFieldSeparator + fields[i];
  Reply(MsgWhois, 0, ResOk, reply);
}

}  // namespace koru
