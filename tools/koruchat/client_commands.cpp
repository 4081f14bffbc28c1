// The typed commands: one table of name, arguments, meaning, what it needs and
// its handler; /help is made from the same table.
#include <algorithm>
#include <cctype>

#include "ansi_text.h"
#include "chat_client.h"
#include "password_digest.h"

namespace koru::chat {
namespace {

// The separator placed between the fields of a request's text, as in nickname, separator, digest
// for a login.
constexpr char kSep = kFieldSeparator;

// True only for a non-empty run of ASCII digits: "12" passes, while "", "-1", "1.5" and "3 " fail,
// so a missing, signed or blank-padded number gets the usage line.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Builds the command table once, on the first call, as a function-local static; later calls return
// the same vector, and the string_views point at literals, so they stay valid as long as the
// program runs.
const std::vector<CommandSpec>& ChatClient::Commands() {
  using N = CommandSpec::Needs;
  using C = ChatClient;
  // One row per name; /j, /part, /color and /names share the handler of the command they alias,
  // and the row order is the order of the help lines. The Needs column states what each command
  // needs; handlers of Room commands such as /topic and /kick read currentRoom_ without testing
  // it.
  static const std::vector<CommandSpec> table{
      {"nick", "<nickname> [password]", "log in or change nickname; registered names need the password",
       N::Connection, &C::CmdNick},
      {"join", "[room]", "enter or create a room; without a name, the room you were invited to", N::Login,
       &C::CmdJoin},
      {"j", "[room]", "same as /join", N::Login, &C::CmdJoin},
      {"leave", "[room]", "leave a room (the current one by default)", N::Login, &C::CmdLeave},
      {"part", "[room]", "same as /leave", N::Login, &C::CmdLeave},
      {"room", "<room>", "make another joined room the current one", N::Nothing, &C::CmdRoom},
      {"window", "[number]", "go to the room of that window (Alt+1..9 too); without one, list them",
       N::Nothing, &C::CmdWindow},
      {"msg", "<nickname> <text>", "private message", N::Login, &C::CmdMsg},
      {"query", "[nickname]", "send plain lines to a user privately; without one, to the room again",
       N::Login, &C::CmdQuery},
      {"note", "<nickname> <text>", "note that shows your address to the addressee", N::Login, &C::CmdNote},
      {"me", "<text>", "an action line in the current room: * nickname text", N::Room, &C::CmdMe},
      {"away", "[text]", "set yourself away", N::Login, &C::CmdAway},
      {"back", "", "come back", N::Login, &C::CmdBack},
      {"hide", "", "leave the server's user list", N::Login, &C::CmdHide},
      {"show", "", "appear in the server's user list", N::Login, &C::CmdShow},
      {"colour", "<RRGGBB>", "your colour, six hexadecimal digits", N::Login, &C::CmdColour},
      {"color", "<RRGGBB>", "same as /colour", N::Login, &C::CmdColour},
      {"whois", "<nickname>", "about an online or registered user", N::Login, &C::CmdWhois},
      {"invite", "<nickname> [room]", "invite a user into a room", N::Login, &C::CmdInvite},
      {"topic", "[text | -clear]", "show the topic of the current room, set it, or clear it", N::Room,
       &C::CmdTopic},
      {"limit", "<number>", "member limit of the current room, 0 for none", N::Room, &C::CmdLimit},
      {"close", "", "close the current room to uninvited users", N::Room, &C::CmdClose},
      {"open", "", "open the current room again", N::Room, &C::CmdOpen},
      {"hidden", "[on|off]", "hide the current room from room lists (no argument toggles)", N::Room,
       &C::CmdHidden},
      {"roomcolour", "<RRGGBB>", "colour of the current room", N::Room, &C::CmdRoomColour},
      {"info", "[room]", "settings of a room (of a room you are not in: what the room list says)", N::Login,
       &C::CmdInfo},
      {"opmsg", "<text>", "operator message to the current room", N::Room, &C::CmdOpMsg},
      {"op", "<nickname>", "make a member an operator of the current room", N::Room, &C::CmdOp},
      {"deop", "<nickname>", "take operator rights away", N::Room, &C::CmdDeop},
      {"owner", "<nickname>", "hand the ownership of the current room over", N::Room, &C::CmdOwner},
      {"kick", "<nickname>", "put a member out of the current room", N::Room, &C::CmdKick},
      {"mute", "<nickname>", "forbid a member to talk in the current room", N::Room, &C::CmdMute},
      {"unmute", "<nickname>", "allow a muted member to talk again", N::Room, &C::CmdUnmute},
      {"ban", "<nickname>", "ban a user's address from the current room while it exists", N::Room,
       &C::CmdBan},
      {"unban", "<nickname>", "lift an address ban of the current room", N::Room, &C::CmdUnban},
      {"kickuser", "<nickname> [minutes]", "server operators: disconnect a user, optionally ban the address",
       N::Login, &C::CmdKickUser},
      {"register", "[nickname] <password>", "register your nickname (or another one)", N::Connection,
       &C::CmdRegister},
      {"profile", "<password> [text1 | text2 | text3]", "show your profile, or change its three texts",
       N::Login, &C::CmdProfile},
      {"passwd", "<old password> <new password>", "change your password", N::Login, &C::CmdPasswd},
      {"unregister", "<password>", "delete your registration", N::Login, &C::CmdUnregister},
      {"rooms", "", "list the rooms of the server", N::Nothing, &C::CmdRooms},
      {"users", "", "list the users of the server", N::Nothing, &C::CmdUsers},
      {"members", "[room]", "list the members of a room", N::Nothing, &C::CmdMembers},
      {"names", "[room]", "same as /members", N::Nothing, &C::CmdMembers},
      {"ignore", "[nickname]", "hide a user's room lines and private messages (this client, until it ends)",
       N::Nothing, &C::CmdIgnore},
      {"unignore", "<nickname>", "show a user's lines again", N::Nothing, &C::CmdUnignore},
      {"clear", "", "clear the screen", N::Nothing, &C::CmdClear},
      {"hello", "", "ask the server for its welcome, room and user lists again", N::Connection, &C::CmdHello},
      {"help", "", "this list", N::Nothing, &C::CmdHelp},
      {"quit", "", "leave the chat (Ctrl-D too; the chat has no parting message)", N::Nothing, &C::CmdQuit},
  };
  return table;
}

// Prints the usage of a command by its table name; callers pass the main name, so /color shows
// "/colour <RRGGBB>". A name missing from the table adds no line at all. Example: Usage("window")
// gives "Usage: /window [number]".
void ChatClient::Usage(std::string_view command, Outcome& out) const {
  const CommandSpec* c = FindCommand(command);
  if (c) out.Lines.push_back("Usage: /" + std::string(c->Name) + " " + std::string(c->Arguments));
}

// Returns true, after adding the guest line, when the login was not of a registered nickname;
// callers return at once, so no account request is sent. They check their arguments first, so a
// missing password shows the usage line instead.
bool ChatClient::NeedsRegistration(Outcome& out) const {
  if (registered_) return false;
  out.Lines.emplace_back(
      "You are logged in as a guest: only a registered nickname has a profile and a "
      "password (/register).");
  return true;
}

// Sends a request the server may leave unanswered, then a who-is of the own nickname behind it.
// The Probe and the Asked::Probe entry are queued together and in sending order, so the who-is
// answer can be paired with the oldest probe; if nothing about the request came before that
// answer, IfSilent is what gets said.
void ChatClient::SendProbed(uint8_t code, uint8_t sub, const std::string& text, std::string ifSilent,
                            Outcome& out) {
  out.Requests.push_back(EncodeRequest(code, sub, text));
  probes_.push_back(Probe{code, std::move(ifSilent), false});
  whoisAsked_.push_back(Asked::Probe);
  out.Requests.push_back(EncodeRequest(MsgWhois, 0, nickname_));
}

// Logs in, or renames, as the first word, with the digest of the rest as the password.
void ChatClient::CmdNick(std::string_view args, Outcome& out) {
  std::string_view password = args;
  // After this call `password` holds whatever followed the nickname.
  const std::string_view nick = NextWord(password);
  if (nick.empty()) return Usage("nick", out);
  // The nickname is checked here, so a bad one sends nothing; the error text states the rule.
  if (!IsValidNickname(nick)) {
    out.Lines.emplace_back("A nickname has 1 to 20 characters and no blanks.");
    return;
  }
  // Without a password the digest field stays empty rather than holding the digest of an empty
  // string.
  Login login{std::string(nick), password.empty() ? std::string() : PasswordDigestText(password)};
  out.Requests.push_back(EncodeRequest(MsgLogin, 0, login.Nickname + kSep + login.Digest));
  // Queued in sending order; AwaitingAnswer() stays true until the answer removes it.
  pendingLogins_.push_back(std::move(login));
}

// Without a room name it takes the room of the last invitation. A room already entered is only
// made current, with no request sent.
void ChatClient::CmdJoin(std::string_view args, Outcome& out) {
  const std::string_view room = Trim(args);
  if (room.empty() && invitation_.empty()) {
    out.Lines.emplace_back("No invitation to accept: /join <room>.");
    return;
  }
  const std::string name(room.empty() ? std::string_view(invitation_) : room);
  if (const Room* r = FindRoom(name)) {
    // r->Name is the stored spelling of the room, used from here on instead of the typed one.
    currentRoom_ = r->Name;
    out.Lines.push_back("You are in " + RoomName(r->Name) + " already; talking there now.");
    return;
  }
  out.Requests.push_back(EncodeRequest(MsgJoinRoom, 0, std::string(room)));
  // Joins are counted, not queued; AwaitingAnswer() is true while the count is above zero.
  ++pendingJoins_;
}

// With no argument the current room is left; a room not entered is refused without a request.
void ChatClient::CmdLeave(std::string_view args, Outcome& out) {
  std::string room(Trim(args));
  if (room.empty()) room = currentRoom_;
  if (room.empty()) {
    out.Lines.emplace_back("You are in no room.");
    return;
  }
  const Room* r = FindRoom(room);
  if (!r) {
    out.Lines.push_back("You are not in " + Printable(room) + ".");
    return;
  }
  // The server tells the leaving user nothing, so the room is dropped here.
  out.Requests.push_back(EncodeRequest(MsgLeaveRoom, 0, r->Name));
  // The request and the message use r->Name, the stored spelling, and both are made before
  // DropRoom.
  out.Lines.push_back("You left " + RoomName(r->Name) + ".");
  DropRoom(r->Name);
}

// Purely local: it changes only which joined room plain lines go to, and sends nothing.
void ChatClient::CmdRoom(std::string_view args, Outcome& out) {
  const std::string_view room = Trim(args);
  if (room.empty()) return Usage("room", out);
  const Room* r = FindRoom(room);
  if (!r) {
    out.Lines.push_back("You are not in " + Printable(room) + ".");
    return;
  }
  currentRoom_ = r->Name;
  out.Lines.push_back("Talking in " + RoomName(currentRoom_) + " now.");
}

// Windows are numbered from 1 in the order of joinedRooms_. Example: rooms {a, b}, with b current
// and 3 held lines in a, list as "  1: a - 3 new lines" and "  2: b (current)".
void ChatClient::CmdWindow(std::string_view args, Outcome& out) {
  const std::string_view number = Trim(args);
  if (number.empty()) {
    if (joinedRooms_.empty()) {
      out.Lines.emplace_back("No windows: each room you join gets one (/join <room>).");
      return;
    }
    const auto activity = ActivityList();
    for (std::size_t i = 0; i < joinedRooms_.size(); ++i) {
      std::string line = Cat({"  ", std::to_string(i + 1), ": ", RoomName(joinedRooms_[i])});
      if (SameName(joinedRooms_[i], currentRoom_)) line += " (current)";
      for (const auto& a : activity)
        if (a.Window == static_cast<int>(i + 1))
          line += Cat({" - ", Count(a.Lines, "new line", "new lines"), a.Mention ? ", a mention" : ""});
      out.Lines.push_back(std::move(line));
    }
    return;
  }
  if (!IsDigits(number)) return Usage("window", out);
  // More than four digits count as 0 and are refused, which keeps stoul in range; "00003" is thus
  // refused, while "3" is taken.
  const std::size_t n = number.size() > 4 ? 0 : static_cast<std::size_t>(std::stoul(std::string(number)));
  // Example: "/window 4" with two rooms joined answers "No window 4:" followed by the window
  // count.
  if (n == 0 || n > joinedRooms_.size()) {
    out.Lines.push_back(Cat({"No window ", number, ": ", Count(joinedRooms_.size(), "window", "windows"),
                             " open (/window lists them)."}));
    return;
  }
  // Window n is entry n-1; lines held for that room are let out when the outcome is finished.
  currentRoom_ = joinedRooms_[n - 1];
  out.Lines.push_back("Talking in " + RoomName(currentRoom_) + " now.");
}

// With a nickname, plain lines go to that user; with none, a running query ends, and without one
// the usage line is shown. Nothing is sent either way.
void ChatClient::CmdQuery(std::string_view args, Outcome& out) {
  const std::string_view nick = Trim(args);
  if (nick.empty()) {
    if (query_.empty()) return Usage("query", out);
    out.Lines.push_back("Plain lines go to " +
                        (currentRoom_.empty() ? std::string("no room") : RoomName(currentRoom_)) +
                        " again, no longer to " + UserName(query_) + ".");
    query_.clear();
    return;
  }
  if (!IsValidNickname(nick)) {
    out.Lines.emplace_back("A nickname has 1 to 20 characters and no blanks.");
    return;
  }
  // The nickname is kept as typed, after the same check that /nick makes.
  query_ = nick;
  out.Lines.push_back("Plain lines go to " + UserName(query_) + " privately now (/query alone ends it).");
}

// Without a name it lists the ignored nicknames, the first after a blank and the rest after
// commas: {a, b} gives "Ignored: a, b.".
void ChatClient::CmdIgnore(std::string_view args, Outcome& out) {
  const std::string_view nick = Trim(args);
  if (nick.empty()) {
    std::string names;
    for (const auto& n : ignored_) names += Cat({names.empty() ? " " : ", ", Printable(n)});
    out.Lines.push_back(ignored_.empty() ? std::string("Nobody is ignored.") : "Ignored:" + names + ".");
    return;
  }
  // Duplicates are refused by the same name comparison that Ignored() uses.
  if (Ignored(nick)) {
    out.Lines.push_back(Printable(nick) + " is ignored already.");
    return;
  }
  ignored_.emplace_back(nick);
  out.Lines.push_back(Cat({"Ignoring ", Printable(nick),
                           ": their room lines and private messages are not shown (/unignore ends it)."}));
}

void ChatClient::CmdUnignore(std::string_view args, Outcome& out) {
  const std::string_view nick = Trim(args);
  if (nick.empty()) return Usage("unignore", out);
  if (!Ignored(nick)) {
    out.Lines.push_back(Printable(nick) + " is not ignored.");
    return;
  }
  // Removes every entry that compares equal under SameName, not just the first.
  std::erase_if(ignored_, [&](const std::string& n) { return SameName(n, nick); });
  out.Lines.push_back(Printable(nick) + " is not ignored any longer.");
}

// Only sets the flag: lines already in the outcome still show, after the screen is cleared.
void ChatClient::CmdClear(std::string_view, Outcome& out) {
  out.Clear = true;
}

// Needs a nickname and some text; it is sent without a probe, and nothing is shown here.
void ChatClient::CmdMsg(std::string_view args, Outcome& out) {
  std::string_view text = args;
  const std::string_view nick = NextWord(text);
  if (nick.empty() || text.empty()) return Usage("msg", out);
  out.Requests.push_back(EncodeRequest(MsgPrivate, 0, std::string(nick) + kSep + std::string(text)));
}

// Probed, since a delivered note has no answer; the silent case names the addressee.
void ChatClient::CmdNote(std::string_view args, Outcome& out) {
  std::string_view text = args;
  const std::string_view nick = NextWord(text);
  if (nick.empty() || text.empty()) return Usage("note", out);
  // A delivered note has no answer of its own.
  SendProbed(MsgAddressNote, 0, std::string(nick) + kSep + std::string(text),
             "Note delivered to " + Printable(nick) + " (it shows them your address).", out);
}

// Sent as room text to the current room. Example: as ann, "/me waves" sends "* ann waves".
void ChatClient::CmdMe(std::string_view args, Outcome& out) {
  const std::string_view text = Trim(args);
  if (text.empty()) return Usage("me", out);
  // Sent as plain room text, so that every client shows it; shown here as an action.
  out.Requests.push_back(
      EncodeRequest(MsgRoomText, 0, currentRoom_ + kSep + "* " + nickname_ + " " + std::string(text)));
}

void ChatClient::CmdAway(std::string_view args, Outcome& out) {
  out.Requests.push_back(EncodeRequest(MsgAway, SubSet, std::string(Trim(args))));
  // Set before any answer, so /back works at once.
  away_ = true;
  // The rooms tell everyone, the user included; with no room nobody answers.
  if (joinedRooms_.empty()) out.Lines.emplace_back("You are away now.");
}

// Refuses when away_ is false, which only tracks this client's own /away and /back.
void ChatClient::CmdBack(std::string_view, Outcome& out) {
  if (!away_) {
    out.Lines.emplace_back("You are not away.");
    return;
  }
  out.Requests.push_back(EncodeRequest(MsgAway, SubClear, ""));
  away_ = false;
  // Mirrors /away: with no room joined nobody answers, so the line is given here.
  if (joinedRooms_.empty()) out.Lines.emplace_back("You are back.");
}

// Probed: silence after the request means the user was hidden already. /show below works the same
// way for the other state.
void ChatClient::CmdHide(std::string_view, Outcome& out) {
  SendProbed(MsgHidden, SubSet, "", "You are hidden from the user list already.", out);
}

void ChatClient::CmdShow(std::string_view, Outcome& out) {
  SendProbed(MsgHidden, SubClear, "", "You are shown in the user list already.", out);
}

// IsColourText decides what is accepted; anything else gets the usage line and nothing is sent.
void ChatClient::CmdColour(std::string_view args, Outcome& out) {
  const std::string_view colour = Trim(args);
  if (!IsColourText(colour)) return Usage("colour", out);
  out.Requests.push_back(EncodeRequest(MsgColour, 0, std::string(colour)));
  // Only the rooms hear of it.
  if (joinedRooms_.empty()) out.Lines.push_back("Your colour is " + Printable(colour) + " now.");
}

// Asked::User is queued before sending, in the same queue as the probes, so the answers are read
// in the order the who-is requests were sent.
void ChatClient::CmdWhois(std::string_view args, Outcome& out) {
  const std::string_view nick = Trim(args);
  if (nick.empty()) return Usage("whois", out);
  whoisAsked_.push_back(Asked::User);
  out.Requests.push_back(EncodeRequest(MsgWhois, 0, std::string(nick)));
}

// The room defaults to the current one and must be joined; a user already listed as a member is
// reported locally, and no request is sent.
void ChatClient::CmdInvite(std::string_view args, Outcome& out) {
  std::string_view rest = args;
  const std::string_view nick = NextWord(rest);
  if (nick.empty()) return Usage("invite", out);
  std::string room(Trim(rest));
  if (room.empty()) room = currentRoom_;
  const Room* r = room.empty() ? nullptr : FindRoom(room);
  if (!r) {
    out.Lines.push_back(room.empty() ? std::string("You are in no room: /invite <nickname> <room>.")
                                     : "You are not in " + Printable(room) + ".");
    return;
  }
  if (std::any_of(r->Members.begin(), r->Members.end(),
                  [&](const Member& m) { return SameName(m.Nickname, nick); })) {
    out.Lines.push_back(Printable(nick) + " is in " + RoomName(r->Name) + " already.");
    return;
  }
  SendProbed(MsgInvite, 0, room + kSep + std::string(nick),
             Printable(nick) + " is in " + Printable(room) + " already.", out);
}

// One settings request. The fields always run room, topic, colour, limit, closed, hidden, and the
// flag tells which field counts; callers pair 0x08 with topic, 0x10 with colour, 0x20 with limit,
// 0x40 with hidden and 0x80 with closed, and leave the rest empty.
void ChatClient::Settings(uint8_t flags, std::string_view topic, std::string_view colour,
                          std::string_view limit, std::string_view closed, std::string_view hidden,
                          Outcome& out) {
  out.Requests.push_back(EncodeRequest(MsgRoomSettings, flags,
                                       JoinFields({currentRoom_, topic, colour, limit, closed, hidden})));
}

// With no text, the room's description is asked for and marked Asked::Topic.
void ChatClient::CmdTopic(std::string_view args, Outcome& out) {
  const std::string_view topic = Trim(args);
  if (topic.empty()) {
    // The room's description carries the topic; its answer shows it.
    infoAsked_.emplace_back(currentRoom_, Asked::Topic);
    out.Requests.push_back(EncodeRequest(MsgRoomInfo, 0, currentRoom_));
    return;
  }
  // "-clear" sends an empty topic under flag 0x08, which differs from the empty topic field of the
  // other settings because their flags leave that field out.
  Settings(0x08, topic == "-clear" ? std::string_view() : topic, "", "", "", "", out);
}

// Digits only, sent as typed; "0" means no limit.
void ChatClient::CmdLimit(std::string_view args, Outcome& out) {
  const std::string_view limit = Trim(args);
  if (!IsDigits(limit)) return Usage("limit", out);
  Settings(0x20, "", "", limit, "", "", out);
}

// Close and open send the same flag, with "1" or "0" in the closed field.
void ChatClient::CmdClose(std::string_view, Outcome& out) {
  Settings(0x80, "", "", "", "1", "", out);
}

void ChatClient::CmdOpen(std::string_view, Outcome& out) {
  Settings(0x80, "", "", "", "0", "", out);
}

// The argument is lower-cased first, so "ON" and "On" count as "on"; anything else but on, off or
// nothing gets the usage line.
void ChatClient::CmdHidden(std::string_view args, Outcome& out) {
  std::string how(Trim(args));
  for (char& c : how) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!how.empty() && how != "on" && how != "off") return Usage("hidden", out);
  // An empty flag toggles.
  Settings(0x40, "", "", "", "", how == "on" ? "1" : how == "off" ? "0" : "", out);
}

// Same check as /colour, sent in the colour field under flag 0x10.
void ChatClient::CmdRoomColour(std::string_view args, Outcome& out) {
  const std::string_view colour = Trim(args);
  if (!IsColourText(colour)) return Usage("roomcolour", out);
  Settings(0x10, "", colour, "", "", "", out);
}

// The room defaults to the current one.
void ChatClient::CmdInfo(std::string_view args, Outcome& out) {
  std::string room(Trim(args));
  if (room.empty()) room = currentRoom_;
  if (room.empty()) {
    out.Lines.emplace_back("You are in no room: /info <room> for one you are in.");
    return;
  }
  // The server describes only rooms the user is in, and otherwise stays
  // silent: of another room, the room list tells what it knows.
  const Room* r = FindRoom(room);
  if (!r) {
    const auto listed = std::find_if(roomList_.begin(), roomList_.end(),
                                     [&](const RoomDescription& d) { return SameName(d.Name, room); });
    if (listed == roomList_.end()) {
      out.Lines.push_back("No room " + Printable(room) + " in the room list (it may be hidden).");
      return;
    }
    // substr(1) drops one of the list line's two leading blanks, giving "Room (you are not in it):
    // name - ...".
    out.Lines.push_back("Room (you are not in it):" + RoomListLine(*listed).substr(1));
    return;
  }
  // The room name is queued with the reason, so the answer can be told apart from a /topic
  // request.
  infoAsked_.emplace_back(r->Name, Asked::User);
  out.Requests.push_back(EncodeRequest(MsgRoomInfo, 0, r->Name));
}

// Operator text goes to the current room as room text with sub SubOperatorText.
void ChatClient::CmdOpMsg(std::string_view args, Outcome& out) {
  const std::string_view text = Trim(args);
  if (text.empty()) return Usage("opmsg", out);
  out.Requests.push_back(
      EncodeRequest(MsgRoomText, SubOperatorText, currentRoom_ + kSep + std::string(text)));
}

// Sends the current room and a nickname. An empty ifSilent sends it plainly; otherwise it is
// probed, and the silent text follows the nickname: a silent "/mute bob" ends as "bob is muted
// already."
void ChatClient::MemberRequest(std::string_view command, std::string_view args, uint8_t code, uint8_t sub,
                               std::string ifSilent, Outcome& out) {
  const std::string_view nick = Trim(args);
  if (nick.empty()) return Usage(command, out);
  const std::string text = currentRoom_ + kSep + std::string(nick);
  if (ifSilent.empty()) {
    out.Requests.push_back(EncodeRequest(code, sub, text));
  } else {
    SendProbed(code, sub, text, Printable(nick) + ifSilent, out);
  }
}

// The sub is the character '1', not the number; /deop sends '0' and /owner sends '2'. Only /deop
// is probed.
void ChatClient::CmdOp(std::string_view args, Outcome& out) {
  MemberRequest("op", args, MsgRoomRights, '1', "", out);
}

void ChatClient::CmdDeop(std::string_view args, Outcome& out) {
  MemberRequest("deop", args, MsgRoomRights, '0', " is no operator: nothing changed.", out);
}

void ChatClient::CmdOwner(std::string_view args, Outcome& out) {
  MemberRequest("owner", args, MsgRoomRights, '2', "", out);
}

void ChatClient::CmdKick(std::string_view args, Outcome& out) {
  MemberRequest("kick", args, MsgKick, 0, "", out);
}

void ChatClient::CmdMute(std::string_view args, Outcome& out) {
  MemberRequest("mute", args, MsgMute, SubSet, " is muted already.", out);
}

void ChatClient::CmdUnmute(std::string_view args, Outcome& out) {
  MemberRequest("unmute", args, MsgMute, SubClear, " is not muted.", out);
}

void ChatClient::CmdBan(std::string_view args, Outcome& out) {
  MemberRequest("ban", args, MsgBan, SubSet, "'s address is banned already.", out);
}

void ChatClient::CmdUnban(std::string_view args, Outcome& out) {
  MemberRequest("unban", args, MsgBan, SubClear, "'s address is not banned.", out);
}

// The nickname comes first, with optional whole minutes after it; "/kickuser bob x" gets the usage
// line.
void ChatClient::CmdKickUser(std::string_view args, Outcome& out) {
  std::string_view minutes = args;
  const std::string_view nick = NextWord(minutes);
  if (nick.empty() || (!minutes.empty() && !IsDigits(minutes))) return Usage("kickuser", out);
  // Queued in sending order, "" when no minutes were given; Settled() waits until the queue is
  // empty.
  pendingKickUsers_.emplace_back(minutes);
  out.Requests.push_back(EncodeRequest(
      MsgKickUser, 0, minutes.empty() ? std::string(nick) : std::string(nick) + kSep + std::string(minutes)));
}

// One word registers the logged-in nickname with it as the password; two or more register the
// first word with the rest as the password. Example: as ann, "/register secret" registers ann, and
// "/register bob my pw" registers bob with "my pw".
void ChatClient::CmdRegister(std::string_view args, Outcome& out) {
  std::string_view rest = args;
  const std::string_view first = NextWord(rest);
  if (first.empty()) return Usage("register", out);
  Login registration;
  std::string_view password;
  if (rest.empty()) {
    if (nickname_.empty()) {
      out.Lines.emplace_back("Log in first, or name the nickname: /register <nickname> <password>");
      return;
    }
    registration.Nickname = nickname_;
    password = first;
  } else {
    registration.Nickname = first;
    password = rest;
  }
  registration.Digest = PasswordDigestText(password);
  // The fields are nickname, digest, three empty fields and "0".
  out.Requests.push_back(EncodeRequest(
      MsgAccount, SubRegister, JoinFields({registration.Nickname, registration.Digest, "", "", "", "0"})));
  // Queued like a login, so AwaitingAnswer() covers it.
  pendingRegistrations_.push_back(std::move(registration));
}

void ChatClient::ProfileRequest(ProfileChange change, Outcome& out) {
  // A change rewrites all fields, so the profile is read first and the change
  // is sent with the reply.
  pendingChanges_.push_back(std::move(change));
  // back() is read because `change` was moved into the queue.
  out.Requests.push_back(EncodeRequest(MsgAccount, SubReadProfile,
                                       JoinFields({pendingChanges_.back().OldDigest, "", "", "", "", ""})));
}

// The password is the first word; texts after it are split at '|' and trimmed. Without texts,
// Profile stays empty and the reply is only shown.
void ChatClient::CmdProfile(std::string_view args, Outcome& out) {
  std::string_view rest = args;
  const std::string_view password = NextWord(rest);
  if (password.empty()) return Usage("profile", out);
  if (NeedsRegistration(out)) return;
  ProfileChange change{PasswordDigestText(password), std::nullopt, std::nullopt};
  if (!rest.empty()) {
    std::vector<std::string> texts;
    while (true) {
      const std::size_t bar = rest.find('|');
      texts.emplace_back(Trim(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // More than three texts give the usage line; fewer are padded with empty ones, so "pw a | b"
    // gives {"a", "b", ""} and "pw hi" gives {"hi", "", ""}.
    if (texts.size() > 3) return Usage("profile", out);
    texts.resize(3);
    change.Profile = std::move(texts);
  }
  ProfileRequest(std::move(change), out);
}

// The old password is the first word and the new one is all the rest; both are digested before
// queuing.
void ChatClient::CmdPasswd(std::string_view args, Outcome& out) {
  std::string_view rest = args;
  const std::string_view password = NextWord(rest);
  if (password.empty() || rest.empty()) return Usage("passwd", out);
  if (NeedsRegistration(out)) return;
  ProfileRequest(ProfileChange{PasswordDigestText(password), PasswordDigestText(rest), std::nullopt}, out);
}

// The whole trimmed argument is the password. No answer is queued for it, so it adds nothing that
// AwaitingAnswer() waits for.
void ChatClient::CmdUnregister(std::string_view args, Outcome& out) {
  const std::string_view password = Trim(args);
  if (password.empty()) return Usage("unregister", out);
  if (NeedsRegistration(out)) return;
  out.Requests.push_back(EncodeRequest(MsgAccount, SubDeleteAccount,
                                       JoinFields({PasswordDigestText(password), "", "", "", "", ""})));
}

// Starts with two blanks. A limit of 0 adds nothing; otherwise " of N" follows the member count,
// then ", system room", ", closed" and the topic, each only when it applies.
std::string ChatClient::RoomListLine(const RoomDescription& r) const {
  std::string line =
      "  " + RoomName(r.Name) + " - " + Count(static_cast<std::size_t>(r.Members), "member", "members");
  if (r.MemberLimit > 0) line += " of " + std::to_string(r.MemberLimit);
  if (r.System) line += ", system room";
  if (r.Closed) line += ", closed";
  if (!r.Topic.empty()) line += ", topic: " + Printable(r.Topic);
  return line;
}

// Shows the last room list received; no request is sent (/hello asks for it again).
void ChatClient::CmdRooms(std::string_view, Outcome& out) {
  out.Lines.push_back(Count(roomList_.size(), "room", "rooms") + " listed:");
  for (const auto& r : roomList_) out.Lines.push_back(RoomListLine(r));
}

void ChatClient::CmdUsers(std::string_view, Outcome& out) {
  out.Lines.push_back(Count(userList_.size(), "user", "users") + " listed:");
  // The server's list carries server-wide rights only: server operator or away.
  for (const auto& u : userList_)
    out.Lines.push_back("  " + UserName(u.Nickname, u.Colour) +
                        (u.Letter == '0' ? std::string() : " (" + RightsWords(u.Letter) + ")"));
}

// Reads the local member list of a joined room in order of entry, with rights words for every
// member whose letter is not '0'.
void ChatClient::CmdMembers(std::string_view args, Outcome& out) {
  std::string room(Trim(args));
  if (room.empty()) room = currentRoom_;
  const Room* r = room.empty() ? nullptr : FindRoom(room);
  if (!r) {
    out.Lines.push_back(room.empty() ? std::string("You are in no room.")
                                     : "You are not in " + Printable(room) + ".");
    return;
  }
  std::string line = Count(r->Members.size(), "member", "members") + " in " + RoomName(r->Name) + ":";
  for (std::size_t i = 0; i < r->Members.size(); ++i) {
    const Member& m = r->Members[i];
    line += (i ? ", " : " ") + UserName(m.Nickname, m.Colour);
    if (m.Letter != '0') line += " (" + RightsWords(m.Letter) + ")";
  }
  out.Lines.push_back(std::move(line));
}

// Asks again for the welcome and the room and user lists; the answers refresh roomList_ and
// userList_.
void ChatClient::CmdHello(std::string_view, Outcome& out) {
  out.Requests.push_back(EncodeRequest(MsgHello, 0, ""));
}

// Replaces any lines already in the outcome rather than adding to them.
void ChatClient::CmdHelp(std::string_view, Outcome& out) {
  out.Lines = HelpLines();
}

void ChatClient::CmdQuit(std::string_view args, Outcome& out) {
  // The protocol has no parting message: say so rather than drop it unseen.
  if (!Trim(args).empty()) out.Lines.emplace_back("The chat has no parting message: leaving without it.");
  // Only sets the flag; no request is added, so nothing is sent on leaving.
  out.Quit = true;
}

}  // namespace koru::chat
