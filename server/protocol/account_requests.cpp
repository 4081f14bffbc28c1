// Registered accounts over the protocol: register, read and change the own
// profile, delete the own registration.
#include "act_user.h"
#include "request_fields.h"
#include "room.h"
#include "wire.h"

namespace koru {

void TActUser::HandleMsgAccount(uint8_t sub, std::string_view text) {
  if (sub == SubRegister) return RegisterAccount(text);
  if (sub != SubReadProfile && sub != SubChangeProfile && sub != SubDeleteAccount) return;

  if (!RequireLogin(MsgAccount)) return;
  if (!Account) return;  // guests have no profile
  const ProfileRequest request = ParseProfile(text);
  if (request.CurrentDigest != std::to_string(Account->PasswordDigest()))
    return Reply(MsgAccount, sub, ResWrongPassword, "");

  switch (sub) {
    case SubReadProfile: {
      std::string profile = Account->Profile1() + kFieldSeparator + Account->Profile2() + kFieldSeparator +
                            Account->Profile3() + kFieldSeparator + (Account->Invisible() ? "1" : "0");
      if (profile.size() > 255) profile.resize(255);
      return Reply(MsgAccount, SubReadProfile, ResOk, profile);
    }
    case SubChangeProfile:
      Account->SetPasswordDigest(ParseNumber(request.NewDigest).value_or(0));
      Account->SetProfile1(request.Profile1);
      Account->SetProfile2(request.Profile2);
      Account->SetProfile3(request.Profile3);
      Account->SetInvisible(FlagFromText(request.Invisible, 0) == 1);  // takes effect at the next login
      server_.RegisteredUsers.Write(*Account);
      // A failed write puts the old profile and password back from the file.
      return AnswerWhenWritten(SubChangeProfile, [this] { Reply(MsgAccount, SubChangeProfile, ResOk, ""); });
    case SubDeleteAccount: {
      Log().WriteLog(LogName() + " (" + PeerAddressText() + ") deleted the registration of " +
                     Account->Nickname() + LogTag());
      const bool wasChatOP = Account->ChatOP();
      server_.RegisteredUsers.Free(Account);
      Account = nullptr;
      if (wasChatOP) {
        for (const Membership& membership : JoinedRooms)
          membership.Room->SendToRoom(EvtRights, RightsChatOPLost, nullptr,
                                      Nickname + kFieldSeparator + RightsLetter(*this, membership.Rights));
        AnnounceUser();
      }
      // A failed write leaves the registration in the file and the table;
      // this connection goes on as a guest all the same.
      return AnswerWhenWritten(SubDeleteAccount, [this] { Reply(MsgAccount, SubDeleteAccount, ResOk, ""); });
    }
  }
}

void TActUser::AnswerWhenWritten(uint8_t sub, std::function<void()> ok) {
  server_.RegisteredUsers.WhenWritten(this, [this, sub, ok = std::move(ok)](bool written) {
    if (written) return ok();
    Reply(MsgAccount, sub, ResFull, "");
  });
}

// Needs no login: a connection that has not logged in may register a name.
void TActUser::RegisterAccount(std::string_view text) {
  const RegistrationRequest request = ParseRegistration(text);
  const std::string_view nickname = request.Nickname;
  if (!IsValidNickname(nickname)) return Reply(MsgAccount, SubRegister, ResBadNickname, "");
  if (server_.RegisteredUsers.Find(nickname)) return Reply(MsgAccount, SubRegister, ResAlreadyRegistered, "");
  const auto user = server_.OnlineUsers.Find(nickname);
  if (user != server_.OnlineUsers.end() && user->Value != this)
    return Reply(MsgAccount, SubRegister, ResNicknameInUse, "");
  const int32_t registrationPassword = server_.Config.RegistrationPassword;
  if (registrationPassword != 0 && request.PasswordDigest != std::to_string(registrationPassword)) {
    Log().WriteLog("Registration of " + LogValue(nickname) + " refused: wrong registration password (" +
                   PeerAddressText() + ", " + LogName() + ")" + LogTag());
    return Reply(MsgAccount, SubRegister, ResWrongPassword, "");
  }

  // Bounds on the file: the total, and what one address may add in an hour.
  const int32_t maxRegistered = server_.Config.MaxRegisteredUsers;
  if (maxRegistered > 0 && server_.RegisteredUsers.UsedCount() >= static_cast<std::size_t>(maxRegistered)) {
    Log().WriteLog("Registration of " + LogValue(nickname) + " refused - limit of " +
                   std::to_string(maxRegistered) + " registered users reached");
    return Reply(MsgAccount, SubRegister, ResFull, "");
  }
  if (!server_.Registrations.Take(PeerAddress(), server_.Config.RegistrationsPerAddress,
                                  server_.Time.Now())) {
    Log().WriteLog("Registration of " + LogValue(nickname) + " from " + PeerAddressText() +
                   " refused - limit of " + std::to_string(server_.Config.RegistrationsPerAddress) +
                   " registrations per address an hour reached");
    return Reply(MsgAccount, SubRegister, ResFull, "");
  }

  const bool ownNickname = Nickname == nickname;  // case counts
  const OleDate now = server_.Time.Now();
  UserRecord record;
  record.SetNickname(nickname);
  record.SetPasswordDigest(ParseNumber(request.PasswordDigest).value_or(0));
  record.SetProfile1(request.Profile1);
  record.SetProfile2(request.Profile2);
  record.SetProfile3(request.Profile3);
  record.SetColour(ownNickname ? static_cast<int32_t>(ParseNumber("$" + Colour).value_or(0)) : 0);
  record.SetInvisible(FlagFromText(request.Invisible, 0) == 1);
  record.SetRegisteredSince(now);
  record.SetLastLogin(ownNickname ? now : 0.0);
  record.SetEnabled(true);
  record.SetChatOP(false);
  UserRecord* added = server_.RegisteredUsers.Add(record);
  // The account is the user's at once, as the record is in the table at
  // once: every node of a cluster applies the user's next request whatever
  // its own disk is doing. A failed write drops the record, and the account
  // with it (the table's dropped listener).
  if (ownNickname) Account = added;
  // Answered only once the record is on disk; a failed write has taken it out
  // of the table again. The connection reads nothing more meanwhile.
  // The log line is owned by nobody: it is written even when the connection
  // has ended before the record reached the disk.
  server_.RegisteredUsers.WhenWritten(
      nullptr, [&log = Log(), line = PeerAddressText() + " (" + LogName() + ") registered the nickname " +
                                     std::string(nickname) + LogTag()](bool written) {
        if (written) log.WriteLog(line);
      });
  AnswerWhenWritten(SubRegister, [this] { Reply(MsgAccount, SubRegister, ResOk, ""); });
}

}  // namespace koru
