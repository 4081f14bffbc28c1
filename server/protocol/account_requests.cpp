// Registered accounts over the protocol (register, read and change the own
// profile, delete the own registration) and the server operator's kick.
#include "act_user.h"
#include "room.h"
#include "wire.h"

namespace koru {

void TActUser::HandleMsgAccount(uint8_t sub, std::string_view text) {
  SplitFields(text, kFieldSeparator, Fields, 6, 6);
  if (sub == SubRegister) return RegisterAccount();
  if (sub != SubReadProfile && sub != SubChangeProfile && sub != SubDeleteAccount) return;

  if (!RequireLogin(MsgAccount)) return;
  if (!Account) return;  // guests have no profile
  if (Fields[0] != std::to_string(Account->PasswordDigest())) return Reply(MsgAccount, sub, ResWrongPassword, "");

  switch (sub) {
    case SubReadProfile: {
      std::string profile = Account->Profile1() + kFieldSeparator + Account->Profile2() + kFieldSeparator +
                            Account->Profile3() + kFieldSeparator + (Account->Invisible() ? "1" : "0");
      if (profile.size() > 255) profile.resize(255);
      return Reply(MsgAccount, SubReadProfile, ResOk, profile);
    }
    case SubChangeProfile:
      Account->SetPasswordDigest(ParseNumber(Fields[1]).value_or(0));
      Account->SetProfile1(Fields[2]);
      Account->SetProfile2(Fields[3]);
      Account->SetProfile3(Fields[4]);
      Account->SetInvisible(FlagFromText(Fields[5], 0) == 1);  // takes effect at the next login
      server_.RegisteredUsers.Write(*Account);
      return Reply(MsgAccount, SubChangeProfile, ResOk, "");
    case SubDeleteAccount: {
      const bool wasChatOP = Account->ChatOP();
      server_.RegisteredUsers.Free(Account);
      Account = nullptr;
      if (wasChatOP) {
        for (const auto& [name, room] : JoinedRooms)
          room->SendToRoom(EvtRights, RightsChatOPLost, nullptr, Nickname + kFieldSeparator + RightsLetter(room, true));
        AnnounceUser();
      }
      return Reply(MsgAccount, SubDeleteAccount, ResOk, "");
    }
  }
}

// Needs no login: a connection that has not logged in may register a name.
void TActUser::RegisterAccount() {
  const std::string nickname = Fields[0];
  if (!IsValidNickname(nickname)) return Reply(MsgAccount, SubRegister, ResBadNickname, "");
  if (server_.RegisteredUsers.Find(nickname)) return Reply(MsgAccount, SubRegister, ResAlreadyRegistered, "");
  const auto user = server_.OnlineUsers.Find(nickname);
  if (user != server_.OnlineUsers.end() && user->Value != this)
    return Reply(MsgAccount, SubRegister, ResNicknameInUse, "");
  const int32_t registrationPassword = server_.Config.RegistrationPassword;
  if (registrationPassword != 0 && Fields[1] != std::to_string(registrationPassword))
    return Reply(MsgAccount, SubRegister, ResWrongPassword, "");

  const bool ownNickname = Nickname == nickname;  // case counts
  const OleDate now = server_.Time.Now();
  UserRecord record;
  record.SetNickname(nickname);
  record.SetPasswordDigest(ParseNumber(Fields[1]).value_or(0));
  record.SetProfile1(Fields[2]);
  record.SetProfile2(Fields[3]);
  record.SetProfile3(Fields[4]);
  record.SetColour(ownNickname ? static_cast<int32_t>(ParseNumber("$" + Colour).value_or(0)) : 0);
  record.SetInvisible(FlagFromText(Fields[5], 0) == 1);
  record.SetRegisteredSince(now);
  record.SetLastLogin(ownNickname ? now : 0.0);
  record.SetEnabled(true);
  record.SetChatOP(false);
  UserRecord* added = server_.RegisteredUsers.Add(record);
  if (ownNickname) Account = added;
  Reply(MsgAccount, SubRegister, ResOk, "");
}

void TActUser::HandleMsgKickUser(std::string_view text) {
  if (!RequireLogin(MsgKickUser)) return;
  if (!IsChatOP()) return Reply(MsgKickUser, 0, ResNotPermitted, "");
  SplitFields(text, kFieldSeparator, Fields, 1, 2);
  const auto found = server_.OnlineUsers.Find(Fields[0]);
  if (found == server_.OnlineUsers.end()) return Reply(MsgKickUser, 0, ResNoSuchUser, Fields[0]);
  TActUser& target = *found->Value;

  Log().WriteLog(Nickname + " kicked " + target.Nickname + " (" + target.PeerAddressText() +
                 ") off the server");
  if (Fields.size() > 1) {
    const int32_t minutes = ParseNumber(Fields[1]).value_or(0);
    server_.TempBans.push_back({server_.Time.Now() + minutes * kOleMinute, target.PeerAddress()});
    Log().WriteLog(Nickname + " banned " + target.PeerAddressText() + " (" + target.Nickname +
                   ") from the server for " + std::to_string(minutes) +
                   (minutes == 1 ? " minute" : " minutes"));
  }
  for (const auto& [name, room] : target.JoinedRooms) room->SendToRoom(EvtKickedOut, 0, this, target.Nickname);
  target.Reply(MsgDisconnect, 0, ResKicked, Nickname);
  Reply(MsgKickUser, 0, ResOk, target.Nickname);
  target.Disconnect();
}

}  // namespace koru
