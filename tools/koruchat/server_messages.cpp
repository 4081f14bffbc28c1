// What the server sends: one table of message code, name and handler.
#include <algorithm>
#include <cstdlib>

#include "ansi_text.h"
#include "chat_client.h"

namespace koru::chat {
namespace {

// Lines of a text that ends every line with CR LF.
std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A last line without CR LF is still kept, and a text ending in CR LF adds no empty line:
    // "a\r\nb\r\n" gives "a" and "b", while "a\r\n\r\nb" gives "a", "" and "b".
    const std::size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return lines;
}

std::string ProfileText(const std::string& a, const std::string& b, const std::string& c) {
  // Three empty fields read as "(empty)"; otherwise each empty one shows as "-", so only the
  // middle one missing gives the first, "-" and the third joined by " | ".
  if (a.empty() && b.empty() && c.empty()) return "(empty)";
  auto field = [](const std::string& f) { return f.empty() ? std::string("-") : Printable(f); };
  return field(a) + " | " + field(b) + " | " + field(c);
}

}  // namespace

// Built once on the first call and shared by every client. A handler is a member pointer called on
// the client, and one handler may serve several codes: the four moderation refusals all go to
// OnModeration.
const std::vector<ServerMessageSpec>& ChatClient::ServerMessages() {
  using C = ChatClient;
  static const std::vector<ServerMessageSpec> table{
      {MsgHello, "greeting", &C::OnGreeting},
      {MsgServerInfo, "server information", &C::OnServerInfo},
      {MsgUserList, "user list change", &C::OnUserList},
      {MsgRoomList, "room list change", &C::OnRoomList},
      {MsgLogin, "login", &C::OnLogin},
      {MsgJoinRoom, "room entry", &C::OnJoin},
      {MsgInvite, "invitation", &C::OnInvite},
      {MsgAddressNote, "address note", &C::OnAddressNote},
      {MsgPrivate, "private message", &C::OnPrivate},
      {MsgRoomText, "room text refused", &C::OnRoomText},
      {MsgRoomSettings, "room settings refused", &C::OnRoomSettings},
      {MsgPersonal, "personal notice", &C::OnPersonal},
      {MsgRoomInfo, "room information", &C::OnRoomInfo},
      {MsgAccount, "account", &C::OnAccount},
      {MsgHidden, "hidden", &C::OnHidden},
      {MsgRoomRights, "room rights refused", &C::OnModeration},
      {MsgKick, "kick refused", &C::OnModeration},
      {MsgMute, "mute refused", &C::OnModeration},
      {MsgBan, "ban refused", &C::OnModeration},
      {MsgRoomEvent, "room event", &C::OnRoomEvent},
      {MsgDisconnect, "disconnection", &C::OnDisconnect},
      {MsgKickUser, "user disconnected", &C::OnKickUser},
      {MsgWhois, "who is", &C::OnWhois},
  };
  return table;
}

// Marks only the oldest unanswered probe with this code, so two probes for one code need two
// replies. OnWhois later pops probes in order and prints IfSilent only for those still unmarked.
void ChatClient::MarkAnswered(uint8_t code) {
  for (auto& p : probes_) {
    if (p.Code == code && !p.Answered) {
      p.Answered = true;
      return;
    }
  }
}

void ChatClient::OnGreeting(const ServerMessage& m, Outcome& out) {
  out.Lines.push_back("Connected: server version " + Printable(m.Text) + ".");
  out.Requests.push_back(EncodeRequest(MsgHello, 0, ""));
  if (!resumeNickname_.empty()) {
    // Back after a lost connection: the same name, with the digest it had.
    out.Lines.push_back("Logging in again as " + Printable(resumeNickname_) + " ...");
    // The login is queued before its request is sent, because OnLogin pairs each reply with the
    // front of pendingLogins_ to learn the name and digest it answers.
    pendingLogins_.push_back(Login{resumeNickname_, digest_});
    out.Requests.push_back(EncodeRequest(MsgLogin, 0, resumeNickname_ + kFieldSeparator + digest_));
  } else {
    out.Lines.emplace_back(
        "Log in with /nick <nickname> [password]; /help lists the commands, /quit leaves.");
  }
}

void ChatClient::OnServerInfo(const ServerMessage& m, Outcome& out) {
  const std::string_view text = m.Text;
  if (m.Sub == InfoWelcome) {
    auto f = SplitFields(text, 2, 2);
    out.Lines.push_back("Welcome to " + Printable(f[0]));
    for (auto line : TextLines(f[1])) out.Lines.push_back("  " + Printable(line));
  } else if (m.Sub == InfoBanners) {
    // Any text up to the first colon is dropped; without a colon the whole text is split into
    // banner lines.
    const std::size_t colon = text.find(':');
    for (auto line : TextLines(colon == std::string_view::npos ? text : text.substr(colon + 1)))
      out.Lines.push_back("Banner: " + Printable(line));
  } else if (m.Sub == InfoRooms) {
    // The list is rebuilt from scratch. Items that fail to decode are skipped and not counted,
    // since the count is taken from roomList_'s size.
    roomList_.clear();
    std::string names;
    for (const auto& item : SplitItems(text)) {
      if (auto d = DecodeRoomDescription(item)) {
        roomList_.push_back(std::move(*d));
        const RoomDescription& r = roomList_.back();
        // The first name gets a leading space and later ones ", ", so the line reads "<count>: a
        // (3), b (1)" after the ":" prefix added below.
        names += (names.empty() ? " " : ", ") + RoomName(r.Name) + " (" + std::to_string(r.Members) + ")";
      }
    }
    out.Lines.push_back(Count(roomList_.size(), "room", "rooms") + (roomList_.empty() ? "." : ":" + names));
  } else if (m.Sub == InfoUsers) {
    userList_.clear();
    std::string names;
    for (const auto& item : SplitItems(text)) {
      if (auto u = DecodeUserEntry(item)) {
        // The name is built before the entry is moved into the list, because u is empty
        // afterwards.
        names += (names.empty() ? " " : ", ") + UserName(u->Nickname, u->Colour);
        userList_.push_back(std::move(*u));
      }
    }
    out.Lines.push_back(Count(userList_.size(), "user", "users") + " online" +
                        (userList_.empty() ? "." : ":" + names));
  }
}

void ChatClient::OnUserList(const ServerMessage& m, Outcome& out) {
  if (m.Sub == SubListed) {
    auto u = DecodeUserEntry(m.Text);
    if (!u) return;
    // Lookup goes by SameName, so an update for a user already listed replaces its entry in place
    // and prints nothing.
    auto it = std::find_if(userList_.begin(), userList_.end(),
                           [&](const UserEntry& e) { return SameName(e.Nickname, u->Nickname); });
    if (it == userList_.end()) {
      // The own first login and renames come before the login reply.
      const bool own = IsMe(u->Nickname) ||
                       (!pendingLogins_.empty() && SameName(pendingLogins_.front().Nickname, u->Nickname));
      // A member of a room of ours under a name new to the list was renamed,
      // and the room said so: a user who just came can't be in a room yet.
      const bool renamedInARoom = std::any_of(rooms_.begin(), rooms_.end(), [&](const Room& r) {
        return std::any_of(r.Members.begin(), r.Members.end(),
                           [&](const Member& x) { return SameName(x.Nickname, u->Nickname); });
      });
      // Only a user who is neither this client nor a renamed room member is announced; the entry
      // is appended in every case.
      if (!own && !renamedInARoom) out.Lines.push_back(UserName(u->Nickname, u->Colour) + " is online.");
      userList_.push_back(std::move(*u));
    } else {
      *it = std::move(*u);
    }
  } else if (m.Sub == SubUnlisted) {
    // Text holds the bare nickname here; every matching entry is removed without a line.
    std::erase_if(userList_, [&](const UserEntry& e) { return SameName(e.Nickname, m.Text); });
  }
}

// Keeps roomList_ in step with single-room changes and never prints: a listed room is added or
// replaced by name, an unlisted one removed.
void ChatClient::OnRoomList(const ServerMessage& m, Outcome&) {
  if (m.Sub == SubListed) {
    auto d = DecodeRoomDescription(m.Text);
    if (!d) return;
    auto it = std::find_if(roomList_.begin(), roomList_.end(),
                           [&](const RoomDescription& r) { return SameName(r.Name, d->Name); });
    if (it == roomList_.end())
      roomList_.push_back(std::move(*d));
    else
      *it = std::move(*d);
  } else if (m.Sub == SubUnlisted) {
    std::erase_if(roomList_, [&](const RoomDescription& r) { return SameName(r.Name, m.Text); });
  }
}

void ChatClient::OnLogin(const ServerMessage& m, Outcome& out) {
  // Replies are paired with requests by order. The front of pendingLogins_ is taken even for a
  // refusal, and with an empty queue asked keeps an empty name and digest.
  Login asked;
  if (!pendingLogins_.empty()) {
    asked = std::move(pendingLogins_.front());
    pendingLogins_.pop_front();
  }
  if (m.Result != ResOk) {
    out.Lines.push_back("Login as " + Printable(asked.Nickname) + " refused: " + ResultWords(m.Result) + ".");
    return;
  }
  const std::string old = nickname_;
  // An empty asked name keeps the current nickname, yet the digest is overwritten all the same.
  if (!asked.Nickname.empty()) nickname_ = asked.Nickname;
  digest_ = asked.Digest;
  // A registered user's reply carries the colour; a guest's is empty.
  registered_ = !m.Text.empty();
  // Joined rooms list the user under the old name; renaming that member keeps FindMember working
  // for the new one. On a first login old is empty and nothing changes.
  if (!old.empty())
    for (auto& r : rooms_)
      if (Member* me = FindMember(r, old)) me->Nickname = nickname_;
  out.Lines.push_back(
      "You are logged in as " + UserName(nickname_, m.Text) +
      (m.Text.empty() ? std::string(" (guest).") : " (registered, colour " + Printable(m.Text) + ")."));
  LoggedIn(out);
}

void ChatClient::LoggedIn(Outcome& out) {
  // Called after each successful login. With no rooms to resume it only ends the resume by
  // clearing the nickname, so a later greeting logs in afresh.
  if (resumeRooms_.empty()) {
    resumeNickname_.clear();
    return;
  }
  out.Lines.push_back("Entering again: " + [&] {
    std::string names;
    for (const auto& r : resumeRooms_) names += (names.empty() ? "" : ", ") + Printable(r);
    return names;
  }() + ".");
  // Each rejoin counts as a pending join that OnJoin counts down; when it reaches zero,
  // resumeCurrent_ is cleared there.
  for (const auto& r : resumeRooms_) {
    out.Requests.push_back(EncodeRequest(MsgJoinRoom, 0, r));
    ++pendingJoins_;
  }
  // Both resume fields are cleared so a later login does not repeat the rejoins.
  resumeRooms_.clear();
  resumeNickname_.clear();
}

void ChatClient::OnJoin(const ServerMessage& m, Outcome& out) {
  // Every entry reply, granted or refused, answers one probe and one pending join; pendingJoins_
  // never drops below zero.
  MarkAnswered(MsgJoinRoom);
  if (pendingJoins_ > 0) --pendingJoins_;
  // f[0] is the room name and f[1] goes with it to EnterRoom.
  auto f = SplitFields(m.Text, 2, 2);
  const std::string room = Printable(f[0]);
  switch (m.Result) {
    case ResOk:
      EnterRoom(f[0], f[1]);
      out.Lines.push_back("You entered " + RoomName(f[0]) + ".");
      // Entering the room one was invited to uses the invitation up.
      if (SameName(invitation_, f[0])) invitation_.clear();
      // The entry reply has no topic: ask for the room's description.
      infoAsked_.emplace_back(f[0], Asked::Topic);
      out.Requests.push_back(EncodeRequest(MsgRoomInfo, 0, f[0]));
      break;
    case ResTooManyRooms:
      out.Lines.emplace_back("No new room: the server has too many rooms.");
      break;
    case ResAddressRefused:
      out.Lines.push_back("Can't enter " + room + ": your address is banned there.");
      break;
    case ResRoomClosed:
      out.Lines.push_back("Can't enter " + room + ": the room is closed (invitation only).");
      break;
    case ResFull:
      out.Lines.push_back("Can't enter " + room + ": the room is full.");
      break;
    default:
      out.Lines.push_back("Can't enter " + room + ": " + ResultWords(m.Result) + ".");
      break;
  }
  // The rooms of a lost connection are all answered: the room the user talked
  // in is not waited for any longer (it may be closed now).
  if (pendingJoins_ == 0) resumeCurrent_.clear();
}

void ChatClient::AnsweredAway(const ServerMessage& m, Outcome& out) {
  // f[0] is the away user and f[1] the away text; an empty text ends the line with a full stop.
  auto f = SplitFields(m.Text, 3, 3);
  out.Lines.push_back(UserName(f[0]) + " is away" +
                      (f[1].empty() ? std::string(".") : ": " + Printable(f[1])));
}

void ChatClient::OnInvite(const ServerMessage& m, Outcome& out) {
  MarkAnswered(MsgInvite);
  auto f = SplitFields(m.Text, 2, 2);
  if (m.Sub == SubAway) return AnsweredAway(m, out);
  // f[0] is the room and f[1] the invited user; any result other than these two refusals is
  // reported as an invitation made.
  if (m.Result == ResNoSuchUser)
    out.Lines.push_back("No such user: " + Printable(f[1]) + ".");
  else if (m.Result == ResNotPermitted)
    out.Lines.push_back("Not permitted to invite into " + Printable(f[0]) + ".");
  else
    out.Lines.push_back("Invited " + UserName(f[1]) + " into " + RoomName(f[0]) + ".");
}

void ChatClient::OnAddressNote(const ServerMessage& m, Outcome& out) {
  MarkAnswered(MsgAddressNote);
  if (m.Sub == SubAway) {
    // The note is delivered all the same, so the check behind it stays quiet.
    auto f = SplitFields(m.Text, 3, 3);
    AnsweredAway(m, out);
    out.Lines.push_back("Note delivered to " + Printable(f[0]) + " (it shows them your address).");
    return;
  }
  // Without the away case Text holds only the user; any result other than no-such-user is shown
  // through ResultWords alone.
  auto f = SplitFields(m.Text, 1, 1);
  out.Lines.push_back(m.Result == ResNoSuchUser ? "No such user: " + Printable(f[0]) + "."
                                                : ResultWords(m.Result));
}

void ChatClient::OnPrivate(const ServerMessage& m, Outcome& out) {
  auto f = SplitFields(m.Text, 3, 3);
  if (m.Sub == SubAway) return AnsweredAway(m, out);
  // f[0] is the other user and f[2] the message; any other result echoes the sent message after
  // "->".
  if (m.Result == ResNoSuchUser)
    out.Lines.push_back("No such user: " + Printable(f[0]) + ".");
  else
    out.Lines.push_back("-> *" + UserName(f[0]) + "* " + Printable(f[2]));
}

void ChatClient::OnRoomText(const ServerMessage& m, Outcome& out) {
  // Only refusals come here: ResMuted means the user is muted, and every other result is read as
  // missing room rights.
  if (m.Result == ResMuted)
    out.Lines.push_back("You are muted in " + RoomName(m.Text) + ".");
  else
    out.Lines.push_back("Not permitted: operator messages in " + RoomName(m.Text) + " need room rights.");
}

void ChatClient::OnRoomSettings(const ServerMessage& m, Outcome& out) {
  out.Lines.push_back("Not permitted to change the settings of " + RoomName(m.Text) + ".");
}

void ChatClient::OnPersonal(const ServerMessage& m, Outcome& out) {
  auto n = DecodePersonalNotice(m);
  if (!n) return;
  const std::string sender = UserName(n->Sender, n->SenderColour);
  switch (n->Kind) {
    case PersonalPrivate: {
      // A private message from an ignored sender is dropped without a line.
      if (Ignored(n->Sender)) break;
      std::string line = "*" + sender + "* " + Printable(n->Text);
      RoomLine(out, "", style_.Highlighted(line), true);  // a private message is always for the user
      break;
    }
    case PersonalInvitation:
      // Keeps only the latest invited room; OnJoin clears it once that room is entered.
      invitation_ = n->Text;
      out.Lines.push_back(sender + " invites you into " + Printable(n->Text) + " (/join to accept).");
      break;
    case PersonalKicked:
      out.Lines.push_back(sender + " put you out of " + RoomName(n->Text) + ".");
      // The line is added first, and then the room is dropped from the joined rooms.
      DropRoom(n->Text);
      break;
    case PersonalAddressNote: {
      // f[0] is the sender's address and f[1] the note.
      auto f = SplitFields(n->Text, 2, 2);
      out.Lines.push_back("Note from " + sender + " (address " + Printable(f[0]) + "): " + Printable(f[1]));
      break;
    }
    default:
      break;
  }
}

void ChatClient::OnRoomInfo(const ServerMessage& m, Outcome& out) {
  auto d = DecodeRoomDescription(m.Text);
  if (!d) return;
  // A reply not found in infoAsked_ counts as asked by the user and is shown in full.
  Asked why = Asked::User;
  // Only the first pending ask for the room is consumed, so two asks for one room are answered in
  // order.
  auto it = std::find_if(infoAsked_.begin(), infoAsked_.end(),
                         [&](const auto& a) { return SameName(a.first, d->Name); });
  if (it != infoAsked_.end()) {
    why = it->second;
    infoAsked_.erase(it);
  }
  // A joined room's colour is refreshed whatever the reason for asking.
  if (Room* r = FindRoom(d->Name)) r->Colour = d->Colour;
  if (why == Asked::Topic) {
    if (!FindRoom(d->Name)) return;  // left again before the answer came
    RoomLine(out, d->Name,
             "[" + RoomName(d->Name) + "] " +
                 (d->Topic.empty() ? std::string("No topic.") : "Topic: " + Printable(d->Topic)));
    return;
  }
  // A member limit of 0 is shown as "none", and Sub '1' adds that the user may change the room.
  out.Lines.push_back(
      "Room " + RoomName(d->Name) + ": " + Count(static_cast<std::size_t>(d->Members), "member", "members") +
      ", limit " + (d->MemberLimit ? std::to_string(d->MemberLimit) : std::string("none")) + ", colour " +
      Printable(d->Colour) + (d->System ? ", system room" : "") + (d->Closed ? ", closed" : ", open") +
      (d->Hidden ? ", hidden" : "") + (m.Sub == '1' ? "; you may change it" : ""));
  out.Lines.push_back(d->Topic.empty() ? std::string("No topic.") : "Topic: " + Printable(d->Topic));
}

void ChatClient::OnAccount(const ServerMessage& m, Outcome& out) {
  // A profile read either shows the profile or, when a change is pending at the front of
  // pendingChanges_, becomes the base of a save request.
  if (m.Sub == SubReadProfile) {
    std::optional<ProfileChange> change;
    if (!pendingChanges_.empty()) {
      change = std::move(pendingChanges_.front());
      pendingChanges_.pop_front();
    }
    if (m.Result != ResOk) {
      if (change && change->NewDigest)
        out.Lines.push_back("Password not changed: " + ResultWords(m.Result) +
                            " (the old one is needed first).");
      else if (change && change->Profile)
        out.Lines.push_back("Profile not changed: " + ResultWords(m.Result) + ".");
      else
        out.Lines.push_back("Profile not shown: " + ResultWords(m.Result) + ".");
      return;
    }
    // f[0] to f[2] are the profile fields and f[3] the invisible flag ("1" is invisible).
    auto f = SplitFields(m.Text, 4, 4);
    if (change && (change->NewDigest || change->Profile)) {
      // Fields not being changed come from the read: no new password resends the old digest, no
      // new profile resends the three read fields, and an empty invisible flag is sent as "0".
      const std::string& newDigest = change->NewDigest ? *change->NewDigest : change->OldDigest;
      const std::vector<std::string>& p =
          change->Profile ? *change->Profile : std::vector<std::string>{f[0], f[1], f[2]};
      out.Requests.push_back(EncodeRequest(
          MsgAccount, SubChangeProfile,
          JoinFields({change->OldDigest, newDigest, p[0], p[1], p[2], f[3].empty() ? "0" : f[3]})));
      // Records whether this save changes the password, so the SubChangeProfile reply can say
      // which failed or succeeded.
      pendingSaves_.push_back(change->NewDigest.has_value());
      // The login after a lost connection needs the new password.
      digest_ = newDigest;
    } else {
      out.Lines.push_back("Profile: " + ProfileText(f[0], f[1], f[2]) + (f[3] == "1" ? " (invisible)" : ""));
    }
    return;
  }
  if (m.Sub == SubRegister) {
    Login registration;
    // Registration replies are paired in order with pendingRegistrations_; with none pending the
    // name stays empty and the success line names no nickname.
    if (!pendingRegistrations_.empty()) {
      registration = std::move(pendingRegistrations_.front());
      pendingRegistrations_.pop_front();
    }
    if (m.Result == ResWrongPassword) {
      // The server asks for its own registration password: the new account
      // gets it as its password, to be changed with /passwd.
      out.Lines.emplace_back(
          "Registration refused: this server registers only with its registration password (ask its "
          "administrator; register with it as the password, then change it with /passwd).");
      return;
    }
    if (m.Result != ResOk) {
      out.Lines.push_back("Registration refused: " + ResultWords(m.Result) + ".");
      return;
    }
    // Registering the own nickname, exactly as spelt, logs in as that account.
    if (!nickname_.empty() && registration.Nickname == nickname_) {
      // Only a registration of the current nickname, spelt exactly alike, marks the user
      // registered and keeps its digest for the next login.
      registered_ = true;
      digest_ = registration.Digest;
      out.Lines.push_back("Nickname " + Printable(registration.Nickname) +
                          " registered; you are logged in with it.");
    } else {
      out.Lines.push_back(registration.Nickname.empty()
                              ? std::string("Nickname registered.")
                              : "Nickname " + Printable(registration.Nickname) + " registered.");
    }
    return;
  }
  if (m.Sub == SubChangeProfile) {
    // The reply is paired with the oldest pending save; with none pending it is reported as a
    // profile save.
    const bool password = !pendingSaves_.empty() && pendingSaves_.front();
    if (!pendingSaves_.empty()) pendingSaves_.pop_front();
    if (m.Result != ResOk)
      out.Lines.push_back(std::string(password ? "Password" : "Profile") +
                          " not changed: " + ResultWords(m.Result) + ".");
    else
      out.Lines.emplace_back(password ? "Password changed." : "Profile saved.");
  } else if (m.Result != ResOk) {
    // Any other refused account request gets a generic line.
    out.Lines.push_back("Refused: " + ResultWords(m.Result) + ".");
  } else if (m.Sub == SubDeleteAccount) {
    // With the digest cleared, a login after a lost connection sends an empty digest.
    registered_ = false;
    digest_.clear();
    out.Lines.emplace_back("Your registration is deleted; you go on as a guest.");
  }
}

void ChatClient::OnHidden(const ServerMessage& m, Outcome& out) {
  MarkAnswered(MsgHidden);
  // Sub '1' means hidden; any other value reads as shown.
  out.Lines.push_back(m.Sub == '1' ? "You are hidden from the user list."
                                   : "You are shown in the user list.");
}

void ChatClient::OnModeration(const ServerMessage& m, Outcome& out) {
  // m.Code tells which of the four moderation requests was refused; f[0] is the room and f[1] the
  // user, and only a ban speaks of a user rather than a member.
  MarkAnswered(m.Code);
  auto f = SplitFields(m.Text, 2, 2);
  if (m.Result == ResNoSuchUser)
    out.Lines.push_back("No such " + std::string(m.Code == MsgBan ? "user" : "member") + ": " +
                        Printable(f[1]) + ".");
  else
    out.Lines.push_back("Not permitted in " + RoomName(f[0]) + ".");
}

void ChatClient::OnRoomEvent(const ServerMessage& m, Outcome& out) {
  auto e = DecodeRoomEvent(m);
  if (!e) return;
  // The first RoomEvents row with the event's number shows it; an unknown event is still shown in
  // its room with number, actor and text.
  for (const auto& row : RoomEvents()) {
    if (row.Event == e->Event) {
      (this->*row.Show)(*e, out);
      return;
    }
  }
  SayInRoom(
      *e,
      "room event " + std::to_string(e->Event) + " from " + Printable(e->Actor) + ": " + Printable(e->Text),
      out);
}

void ChatClient::OnDisconnect(const ServerMessage& m, Outcome& out) {
  // A non-empty Text is added in brackets after the result words.
  out.Lines.push_back("Disconnected by the server: " + ResultWords(m.Result) +
                      (m.Text.empty() ? std::string(".") : " (" + Printable(m.Text) + ")."));
}

void ChatClient::OnKickUser(const ServerMessage& m, Outcome& out) {
  std::string minutes;
  if (!pendingKickUsers_.empty()) {
    minutes = std::move(pendingKickUsers_.front());
    pendingKickUsers_.pop_front();
  }
  if (m.Result == ResOk) {
    // The ban length comes from the oldest pending kick as text. strtol reads its leading number,
    // so "15" gives a 15-minute ban clause, while an empty, zero, negative or non-numeric value
    // gives none.
    const long n = minutes.empty() ? 0 : std::strtol(minutes.c_str(), nullptr, 10);
    out.Lines.push_back(Printable(m.Text) + " was disconnected" +
                        (n > 0 ? "; the address is banned from the server for " +
                                     Count(static_cast<std::size_t>(n), "minute", "minutes") + "."
                               : std::string(".")));
  } else if (m.Result == ResNoSuchUser) {
    out.Lines.push_back("No such user: " + Printable(m.Text) + ".");
  } else {
    // Any result other than granted or no-such-user is read as missing server operator rights.
    out.Lines.emplace_back("Not permitted: only server operators may disconnect users.");
  }
}

void ChatClient::OnWhois(const ServerMessage& m, Outcome& out) {
  Asked why = Asked::User;
  // Replies are paired in order with whoisAsked_; with an empty queue the reply is shown to the
  // user.
  if (!whoisAsked_.empty()) {
    why = whoisAsked_.front();
    whoisAsked_.pop_front();
  }
  // Replies to sync asks only count down syncsPending_, which never drops below zero, and print
  // nothing.
  if (why == Asked::Sync) {
    if (syncsPending_ > 0) --syncsPending_;
    return;
  }
  // A probe reply pops the oldest probe and prints its IfSilent line only when no other reply
  // marked it answered.
  if (why == Asked::Probe) {
    if (!probes_.empty()) {
      Probe p = std::move(probes_.front());
      probes_.pop_front();
      if (!p.Answered) out.Lines.push_back(std::move(p.IfSilent));
    }
    return;
  }
  if (m.Result != ResOk) {
    out.Lines.push_back("No such user: " + Printable(m.Text) + ".");
    return;
  }
  // Fields by use: 0 name, 1 colour, 2 away flag, 3 away text, 4 idle seconds, 5 address, 6 to 8
  // profile, 9 server operator flag.
  auto f = SplitFields(m.Text, 10, 10);
  // Registered when any of fields 6 to 9 is non-empty; a guest has all four empty.
  const bool registered = !(f[6].empty() && f[7].empty() && f[8].empty() && f[9].empty());
  out.Lines.push_back("Whois " + UserName(f[0], f[1]) + ": colour " + Printable(f[1]) +
                      (f[9] == "1" ? ", server operator" : "") + (registered ? ", registered" : ", guest"));
  // An empty idle field is read as not online; the away part and the address are added only when
  // present.
  if (!f[4].empty())
    out.Lines.push_back(
        "  online, idle " + Printable(f[4]) + " s" +
        (f[2] == "1" ? ", away" + (f[3].empty() ? std::string() : ": " + Printable(f[3])) : std::string()) +
        (f[5].empty() ? std::string() : ", address " + Printable(f[5])));
  else
    out.Lines.emplace_back("  not online");
  if (registered) out.Lines.push_back("  profile: " + ProfileText(f[6], f[7], f[8]));
}

}  // namespace koru::chat
