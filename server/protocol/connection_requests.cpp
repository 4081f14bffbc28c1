// Requests of the connection itself: logging in (and changing nickname), and
// the server information a client asks for.
#include "act_user.h"
#include "request_fields.h"
#include "room.h"
#include "wire.h"

namespace koru {

// Both a first login and a later change of nickname take this path. It checks the nickname, that
// it is free, the registration and the password. Only then does it move this user's OnlineUsers
// entry, tell every joined room, update the user list and answer.
void TActUser::HandleMsgLogin(std::string_view text) {
  const LoginRequest request = ParseLogin(text);
  const std::string nickname(request.Nickname);
  const std::string_view password = request.Password;
  // A second login is a change of nickname, and the log says so.
  if (Log().Admit(LogKind::LoginAsked, PeerAddress()))
    Log().WriteLog(LoggedIn() ? Nickname + " (" + PeerAddressText() + ") wants to change the nickname to " +
                                    LogValue(nickname) + LogTag()
                              : PeerAddressText() + " wants to log in as " + LogValue(nickname) + LogTag());

  if (!IsValidNickname(nickname)) {
    if (Log().Admit(LogKind::NicknameRefused, PeerAddress()))
      Log().WriteLog("Nickname is invalid (" + LogValue(nickname) + ")" + LogTag());
    return Reply(MsgLogin, 0, ResBadNickname, "");
  }
  if (server_.OnlineUsers.Contains(nickname)) {  // the own nickname counts too
    if (Log().Admit(LogKind::NicknameRefused, PeerAddress()))
      Log().WriteLog("Nickname is already in use (" + nickname + ")" + LogTag());
    return Reply(MsgLogin, 0, ResNicknameInUse, "");
  }
  UserRecord* record = server_.RegisteredUsers.Find(nickname);
  // A guest gets in only when OnlyRegistered is off; unlike the lines above, this log line is
  // written without asking Log().Admit.
  if (!record && server_.Config.OnlyRegistered) {
    Log().WriteLog("Nickname is not registered (" + nickname + ")" + LogTag());
    return Reply(MsgLogin, 0, ResRegisteredOnly, "");
  }
  if (record) {
    // A locked pair is answered as a wrong password whatever was sent: the
    // guesser learns nothing from the answer.
    const OleDate now = server_.Time.Now();
    // Locked is asked first, so on a locked pair the password is not compared at all. The text
    // sent must equal the record's digest written in decimal, and every failure here goes to
    // Failed.
    if (server_.Logins.Locked(PeerAddress(), nickname, now) ||
        password != std::to_string(record->PasswordDigest())) {
      Log().WriteLog("Password is wrong (" + nickname + ")" + LogTag());
      const LoginGuard::Failure failure = server_.Logins.Failed(PeerAddress(), nickname, now);
      if (failure.LockedNow)
        Log().WriteLog("Logins as " + nickname + " from " + PeerAddressText() + " locked for " +
                       std::to_string(static_cast<int>(kLockoutMinutes)) + " minutes after " +
                       std::to_string(kLockoutFailures) + " wrong passwords" + LogTag());
      // Holds back this answer and the connection's next requests, so a guesser gets no faster
      // answer by asking again.
      if (failure.HoldSeconds > 0) connection_.HoldAnswers(failure.HoldSeconds);
      return Reply(MsgLogin, 0, ResWrongPassword, "");
    }
    // This runs before the Enabled check, so a right password forgives the pair's failures even on
    // a disabled account.
    server_.Logins.Succeeded(PeerAddress(), nickname);
    if (!record->Enabled()) {
      Log().WriteLog("Account is disabled (" + nickname + ")" + LogTag());
      return Reply(MsgLogin, 0, ResAccountDisabled, "");
    }
    // The last-login time is stored through RegisteredUsers.Write before the account is attached
    // to the connection.
    record->SetLastLogin(server_.Time.Now());
    server_.RegisteredUsers.Write(*record);
  }
  // A rename to an unregistered nickname drops the account the user held until now.
  Account = record;  // an unregistered nickname makes a guest

  const std::string old = Nickname;
  const bool rename = LoggedIn();
  // The entry is found under the old name (a blank and the serial before the first login) and this
  // user, then moved to the new nickname.
  server_.OnlineUsers.Rename(server_.OnlineUsers.FindValue(old, this), nickname);
  Nickname = nickname;
  // A guest keeps the colour it already had.
  if (Account) Colour = ColourText(Account->Colour());

  // Each room first re-indexes the member under its old name, then tells its members the old name
  // and the rights letter.
  for (const Membership& membership : JoinedRooms) {
    membership.Room->MemberRenamed(*this, old);
    membership.Room->SendToRoom(EvtRenamed, 0, this,
                                old + kFieldSeparator + RightsLetter(*this, membership.Rights));
  }

  // For a first login that is not invisible, only the listed frame goes out. A listed user who
  // renames gets unlisted and then listed again. A hidden user who renames stays hidden and sends
  // neither frame.
  const bool wasListed = rename && !Hidden;
  const bool willBeListed = (!rename || wasListed) && (!Account || !Account->Invisible());
  const Frame unlisted = MakeFrame(MsgUserList, SubUnlisted, ResOk, old);
  // Nickname is already the new one here, so the entry carries the new name while the unlisted
  // frame carries the old.
  const Frame listed = MakeFrame(MsgUserList, SubListed, ResOk, UserListEntry());
  // Each receiver gets the one before the other.
  if (wasListed) server_.SendToAllOnline(unlisted);
  if (willBeListed) server_.SendToAllOnline(listed);
  Hidden = !willBeListed;

  if (Log().Admit(LogKind::LoggedIn, PeerAddress()))
    Log().WriteLog(rename
                       ? old + " (" + PeerAddressText() + ") changed the nickname to " + nickname + LogTag()
                       : PeerAddressText() + " successfully logged in as " + nickname + LogTag());
  // Only an account's colour is sent back; a guest gets empty text.
  Reply(MsgLogin, 0, ResOk, Account ? Colour : "");
}

// Sends the welcome, the banners if any, the room list and the visible users, in that order.
void TActUser::HandleMsgHello() {
  const Settings& config = server_.Config;

  std::string welcome = config.Chatname + kFieldSeparator;
  for (const auto& line : server_.WelcomeText) welcome += line + "\r\n";
  Reply(MsgServerInfo, InfoWelcome, ResOk, welcome);

  if (config.BannerInterval > 0) {
    // An interval of 30 with one banner "a.gif" pointing to "b" gives "30:a.gif=b\r\n".
    std::string banners = std::to_string(config.BannerInterval) + ":";
    for (const auto& [image, target] : config.BannerList) banners += image + "=" + target + "\r\n";
    Reply(MsgServerInfo, InfoBanners, ResOk, banners);
  }

  Send(server_.RoomListFrame());

  std::string users;
  // Hidden users are left out, and each entry is closed by kItemEnd.
  for (const auto& entry : server_.OnlineUsers) {
    if (entry.Value->Hidden) continue;
    users += entry.Value->UserListEntry();
    users += kItemEnd;
  }
  Reply(MsgServerInfo, InfoUsers, ResOk, users);
}

}  // namespace koru
