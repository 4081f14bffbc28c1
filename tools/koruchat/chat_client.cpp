#include "chat_client.h"

#include <algorithm>
#include <array>

#include "ansi_text.h"
#include "password_digest.h"

namespace koru::chat {
namespace {

constexpr char kSep = kFieldSeparator;

struct CommandHelp {
  std::string_view Name;
  std::string_view Arguments;
  std::string_view Meaning;
};

constexpr std::array<CommandHelp, 42> kCommands{{
    {"nick", "<nickname> [password]", "log in or change nickname; registered names need the password"},
    {"join", "[room]", "enter or create a room; without a name, the room you were invited to"},
    {"leave", "[room]", "leave a room (the current one by default)"},
    {"room", "<room>", "make another joined room the current one"},
    {"msg", "<nickname> <text>", "private message"},
    {"note", "<nickname> <text>", "note that shows your address to the addressee"},
    {"away", "[text]", "set yourself away"},
    {"back", "", "come back"},
    {"hide", "", "leave the server's user list"},
    {"show", "", "appear in the server's user list"},
    {"colour", "<RRGGBB>", "your colour, six hexadecimal digits"},
    {"whois", "<nickname>", "about an online or registered user"},
    {"invite", "<nickname> [room]", "invite a user into a room"},
    {"topic", "[text]", "set the topic of the current room (empty clears it)"},
    {"limit", "<number>", "member limit of the current room, 0 for none"},
    {"close", "", "close the current room to uninvited users"},
    {"open", "", "open the current room again"},
    {"hidden", "[on|off]", "hide the current room from room lists (no argument toggles)"},
    {"roomcolour", "<RRGGBB>", "colour of the current room"},
    {"info", "[room]", "settings of a room"},
    {"opmsg", "<text>", "operator message to the current room"},
    {"op", "<nickname>", "make a member an operator of the current room"},
    {"deop", "<nickname>", "take operator rights away"},
    {"owner", "<nickname>", "hand the ownership of the current room over"},
    {"kick", "<nickname>", "put a member out of the current room"},
    {"mute", "<nickname>", "forbid a member to talk in the current room"},
    {"unmute", "<nickname>", "allow a muted member to talk again"},
    {"ban", "<nickname>", "ban a user's address from the current room"},
    {"unban", "<nickname>", "lift an address ban of the current room"},
    {"kickuser", "<nickname> [minutes]", "server operators: disconnect a user, optionally ban the address"},
    {"register", "[nickname] <password>", "register your nickname (or another one)"},
    {"profile", "<password> [text1 | text2 | text3]", "show your profile, or change its three texts"},
    {"passwd", "<old password> <new password>", "change your password"},
    {"unregister", "<password>", "delete your registration"},
    {"rooms", "", "list the rooms of the server"},
    {"users", "", "list the users of the server"},
    {"members", "[room]", "list the members of a room"},
    {"help", "", "this list"},
    {"quit", "", "leave the chat"},
    {"color", "<RRGGBB>", "same as /colour"},
    {"me", "<text>", "room text beginning with your nickname"},
    {"hello", "", "ask the server for its welcome, room and user lists again"},
}};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Takes the first blank-separated word off the front of the text.
std::string_view NextWord(std::string_view& s) {
  s = Trim(s);
  const std::size_t end = s.find(' ');
  std::string_view word = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : Trim(s.substr(end + 1));
  return word;
}

std::string Quote(std::string_view ansi) {
  return Printable(ansi);
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char* kNoRoom = "You are in no room: /join a room first.";

}  // namespace

std::string ResultWords(uint8_t result) {
  switch (result) {
    case ResOk:
      return "done";
    case ResBadNickname:
      return "nickname not allowed";
    case ResRegisteredOnly:
      return "only registered users may log in";
    case ResFull:
      return "full";
    case ResWrongPassword:
      return "wrong password";
    case ResNicknameInUse:
      return "nickname in use";
    case ResAlreadyRegistered:
      return "nickname already registered";
    case ResAddressRefused:
      return "address refused";
    case ResRoomClosed:
      return "room closed";
    case ResTempBanned:
      return "address banned for a while";
    case ResKicked:
      return "disconnected by a server operator";
    case ResIdle:
      return "idle too long";
    case ResShutdown:
      return "server shutting down";
    case ResNotLoggedIn:
      return "not logged in";
    case ResNoSuchUser:
      return "no such user";
    case ResNotPermitted:
      return "not permitted";
    case ResMuted:
      return "muted";
    case ResTooManyRooms:
      return "too many rooms";
    case ResAccountDisabled:
      return "account disabled";
    default:
      return "refused (" + std::to_string(result) + ")";
  }
}

std::string RightsWords(char letter) {
  switch (letter) {
    case '0':
      return "member";
    case '1':
      return "operator";
    case '2':
      return "owner";
    case '3':
      return "server operator";
    case '4':
      return "away";
    default:
      return std::string("rights ") + letter;
  }
}

std::string Printable(std::string_view ansi) {
  std::string clean(ansi);
  for (char& c : clean) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes, and the five bytes that would become C1 controls.
    if (b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) c = '?';
  }
  return AnsiToUtf8(clean);
}

bool HoldsPassword(std::string_view line) {
  std::string_view rest = line;
  std::string_view word = NextWord(rest);
  if (word == "/nick") {
    NextWord(rest);
    return !rest.empty();
  }
  return word == "/register" || word == "/profile" || word == "/passwd" || word == "/unregister";
}

std::vector<std::string> ChatClient::HelpLines() {
  std::vector<std::string> lines{"Commands (plain text goes to the current room):"};
  for (const auto& c : kCommands) {
    std::string line = Cat({"  /", c.Name});
    if (!c.Arguments.empty()) line += Cat({" ", c.Arguments});
    line += Cat({" - ", c.Meaning});
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ChatClient::Prompt() const {
  std::string who = nickname_.empty() ? "(not logged in)" : Printable(nickname_);
  if (currentRoom_.empty()) return who + "> ";
  return "[" + Printable(currentRoom_) + "] " + who + "> ";
}

ChatClient::Room* ChatClient::FindRoom(std::string_view name) {
  for (auto& r : rooms_)
    if (SameName(r.Name, name)) return &r;
  return nullptr;
}

const ChatClient::Room* ChatClient::FindRoom(std::string_view name) const {
  for (const auto& r : rooms_)
    if (SameName(r.Name, name)) return &r;
  return nullptr;
}

std::vector<std::string> ChatClient::Members(std::string_view room) const {
  const Room* r = FindRoom(room);
  return r ? r->Members : std::vector<std::string>{};
}

void ChatClient::EnterRoom(const std::string& name) {
  if (!FindRoom(name)) rooms_.push_back(Room{name, {}});
  if (std::none_of(joinedRooms_.begin(), joinedRooms_.end(),
                   [&](const std::string& r) { return SameName(r, name); }))
    joinedRooms_.push_back(name);
  currentRoom_ = name;
}

void ChatClient::DropRoom(std::string_view name) {
  std::erase_if(rooms_, [&](const Room& r) { return SameName(r.Name, name); });
  std::erase_if(joinedRooms_, [&](const std::string& r) { return SameName(r, name); });
  if (SameName(currentRoom_, name)) currentRoom_ = joinedRooms_.empty() ? std::string() : joinedRooms_.back();
}

void ChatClient::RenameEverywhere(const std::string& from, const std::string& to) {
  for (auto& r : rooms_)
    for (auto& m : r.Members)
      if (SameName(m, from)) m = to;
}

std::optional<std::string> ChatClient::RoomArgument(std::string_view args, Outcome& out) const {
  std::string_view room = Trim(args);
  if (!room.empty()) return std::string(room);
  if (currentRoom_.empty()) {
    out.Lines.emplace_back(kNoRoom);
    return std::nullopt;
  }
  return currentRoom_;
}

Outcome ChatClient::Input(std::string_view typed) {
  Outcome out;
  const auto converted = Utf8ToAnsi(typed);
  if (!converted) {
    out.Lines.emplace_back("Not sent: the line holds characters the chat can't carry.");
    return out;
  }
  std::string_view line = *converted;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (Trim(line).empty()) return out;

  if (line.front() == '/' && !(line.size() > 1 && line[1] == '/')) {
    std::string_view rest = line.substr(1);
    std::string_view name = NextWord(rest);
    return Command(name, rest);
  }
  if (line.front() == '/') line.remove_prefix(1);  // "//text" sends "/text"
  if (currentRoom_.empty()) {
    out.Lines.emplace_back(kNoRoom);
    return out;
  }
  out.Requests.push_back(EncodeRequest(MsgRoomText, 0, currentRoom_ + kSep + std::string(line)));
  return out;
}

Outcome ChatClient::Command(std::string_view name, std::string_view args) {
  Outcome out;
  auto usage = [&](std::string_view command) {
    for (const auto& c : kCommands)
      if (c.Name == command) out.Lines.push_back(Cat({"Usage: /", c.Name, " ", c.Arguments}));
    return out;
  };
  auto send = [&](uint8_t code, uint8_t sub, const std::string& text) {
    out.Requests.push_back(EncodeRequest(code, sub, text));
  };
  // Requests that name a room member: the current room and the nickname.
  auto memberRequest = [&](uint8_t code, uint8_t sub) {
    std::string_view nick = Trim(args);
    if (nick.empty()) return usage(name);
    if (currentRoom_.empty()) {
      out.Lines.emplace_back(kNoRoom);
      return out;
    }
    send(code, sub, currentRoom_ + kSep + std::string(nick));
    return out;
  };
  // Room settings: one flag bit and the six fields.
  auto settings = [&](uint8_t flags, std::string_view topic, std::string_view colour, std::string_view limit,
                      std::string_view closed, std::string_view hidden) {
    if (currentRoom_.empty()) {
      out.Lines.emplace_back(kNoRoom);
      return out;
    }
    send(MsgRoomSettings, flags, JoinFields({currentRoom_, topic, colour, limit, closed, hidden}));
    return out;
  };

  if (name == "nick") {
    std::string_view rest = args;
    std::string_view nick = NextWord(rest);
    if (nick.empty()) return usage(name);
    if (!IsValidNickname(nick)) {
      out.Lines.emplace_back("A nickname has 1 to 20 characters and no blanks.");
      return out;
    }
    pendingLogins_.emplace_back(nick);
    send(MsgLogin, 0, std::string(nick) + kSep + (rest.empty() ? std::string() : PasswordDigestText(rest)));
    return out;
  }
  if (name == "join") {
    send(MsgJoinRoom, 0, std::string(Trim(args)));
    return out;
  }
  if (name == "leave") {
    auto room = RoomArgument(args, out);
    if (room) send(MsgLeaveRoom, 0, *room);
    // The server sends the leaving user nothing, so the room is dropped here.
    if (room && FindRoom(*room)) {
      out.Lines.push_back("You left " + Quote(*room) + ".");
      DropRoom(*room);
    }
    return out;
  }
  if (name == "room") {
    std::string_view room = Trim(args);
    if (room.empty()) return usage(name);
    const Room* r = FindRoom(room);
    if (!r) {
      out.Lines.push_back("You are not in " + Quote(room) + ".");
      return out;
    }
    currentRoom_ = r->Name;
    out.Lines.push_back("Talking in " + Quote(currentRoom_) + " now.");
    return out;
  }
  if (name == "msg" || name == "note") {
    std::string_view rest = args;
    std::string_view nick = NextWord(rest);
    if (nick.empty() || rest.empty()) return usage(name);
    send(name == "msg" ? MsgPrivate : MsgAddressNote, 0, std::string(nick) + kSep + std::string(rest));
    return out;
  }
  if (name == "away") {
    send(MsgAway, SubSet, std::string(Trim(args)));
    return out;
  }
  if (name == "back") {
    send(MsgAway, SubClear, "");
    return out;
  }
  if (name == "hide" || name == "show") {
    send(MsgHidden, name == "hide" ? SubSet : SubClear, "");
    return out;
  }
  if (name == "colour" || name == "color") {
    std::string_view colour = Trim(args);
    if (!IsColourText(colour)) return usage(name);
    send(MsgColour, 0, std::string(colour));
    return out;
  }
  if (name == "whois") {
    std::string_view nick = Trim(args);
    if (nick.empty()) return usage(name);
    send(MsgWhois, 0, std::string(nick));
    return out;
  }
  if (name == "invite") {
    std::string_view rest = args;
    std::string_view nick = NextWord(rest);
    if (nick.empty()) return usage(name);
    auto room = RoomArgument(rest, out);
    if (room) send(MsgInvite, 0, *room + kSep + std::string(nick));
    return out;
  }
  if (name == "topic") return settings(0x08, Trim(args), "", "", "", "");
  if (name == "limit") {
    std::string_view limit = Trim(args);
    if (!IsDigits(limit)) return usage(name);
    return settings(0x20, "", "", limit, "", "");
  }
  if (name == "close") return settings(0x80, "", "", "", "1", "");
  if (name == "open") return settings(0x80, "", "", "", "0", "");
  if (name == "hidden") {
    std::string_view how = Trim(args);
    if (!how.empty() && how != "on" && how != "off") return usage(name);
    // An empty flag toggles.
    return settings(0x40, "", "", "", "", how == "on" ? "1" : how == "off" ? "0" : "");
  }
  if (name == "roomcolour") {
    std::string_view colour = Trim(args);
    if (!IsColourText(colour)) return usage(name);
    return settings(0x10, "", colour, "", "", "");
  }
  if (name == "info") {
    auto room = RoomArgument(args, out);
    if (room) send(MsgRoomInfo, 0, *room);
    return out;
  }
  if (name == "opmsg" || name == "me") {
    std::string_view text = Trim(args);
    if (text.empty()) return usage(name);
    if (currentRoom_.empty()) {
      out.Lines.emplace_back(kNoRoom);
      return out;
    }
    if (name == "me")
      send(MsgRoomText, 0, currentRoom_ + kSep + "* " + nickname_ + " " + std::string(text));
    else
      send(MsgRoomText, SubOperatorText, currentRoom_ + kSep + std::string(text));
    return out;
  }
  if (name == "op") return memberRequest(MsgRoomRights, '1');
  if (name == "deop") return memberRequest(MsgRoomRights, '0');
  if (name == "owner") return memberRequest(MsgRoomRights, '2');
  if (name == "kick") return memberRequest(MsgKick, 0);
  if (name == "mute") return memberRequest(MsgMute, SubSet);
  if (name == "unmute") return memberRequest(MsgMute, SubClear);
  if (name == "ban") return memberRequest(MsgBan, SubSet);
  if (name == "unban") return memberRequest(MsgBan, SubClear);
  if (name == "kickuser") {
    std::string_view rest = args;
    std::string_view nick = NextWord(rest);
    if (nick.empty() || (!rest.empty() && !IsDigits(rest))) return usage(name);
    send(MsgKickUser, 0, rest.empty() ? std::string(nick) : std::string(nick) + kSep + std::string(rest));
    return out;
  }
  if (name == "register") {
    std::string_view rest = args;
    std::string_view first = NextWord(rest);
    if (first.empty()) return usage(name);
    std::string nick;
    std::string_view password;
    if (rest.empty()) {
      if (nickname_.empty()) {
        out.Lines.emplace_back("Log in first, or name the nickname: /register <nickname> <password>");
        return out;
      }
      nick = nickname_;
      password = first;
    } else {
      nick = first;
      password = rest;
    }
    send(MsgAccount, SubRegister, JoinFields({nick, PasswordDigestText(password), "", "", "", "0"}));
    return out;
  }
  if (name == "profile" || name == "passwd") {
    std::string_view rest = args;
    std::string_view password = NextWord(rest);
    if (password.empty() || (name == "passwd" && rest.empty())) return usage(name);
    ProfileChange change{PasswordDigestText(password), std::nullopt, std::nullopt};
    if (name == "passwd") {
      change.NewDigest = PasswordDigestText(rest);
    } else if (!rest.empty()) {
      std::vector<std::string> texts;
      std::string_view r = rest;
      while (true) {
        const std::size_t bar = r.find('|');
        texts.emplace_back(Trim(r.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        r.remove_prefix(bar + 1);
      }
      if (texts.size() > 3) return usage(name);
      texts.resize(3);
      change.Profile = std::move(texts);
    }
    // A change rewrites all fields, so the profile is read first and the
    // change is sent with the reply.
    pendingChanges_.push_back(std::move(change));
    send(MsgAccount, SubReadProfile, JoinFields({pendingChanges_.back().OldDigest, "", "", "", "", ""}));
    return out;
  }
  if (name == "unregister") {
    std::string_view password = Trim(args);
    if (password.empty()) return usage(name);
    send(MsgAccount, SubDeleteAccount, JoinFields({PasswordDigestText(password), "", "", "", "", ""}));
    return out;
  }
  if (name == "rooms") {
    out.Lines.push_back(std::to_string(roomList_.size()) + " rooms listed:");
    for (const auto& r : roomList_) {
      std::string line = "  " + Quote(r.Name) + " - " + std::to_string(r.Members) + " members";
      if (r.MemberLimit > 0) line += " of " + std::to_string(r.MemberLimit);
      if (r.System) line += ", system room";
      if (r.Closed) line += ", closed";
      if (!r.Topic.empty()) line += ", topic: " + Quote(r.Topic);
      out.Lines.push_back(std::move(line));
    }
    return out;
  }
  if (name == "users") {
    out.Lines.push_back(std::to_string(userList_.size()) + " users listed:");
    for (const auto& u : userList_)
      out.Lines.push_back("  " + Quote(u.Nickname) + " (" + RightsWords(u.Letter) + ")");
    return out;
  }
  if (name == "members") {
    auto room = RoomArgument(args, out);
    if (!room) return out;
    const Room* r = FindRoom(*room);
    if (!r) {
      out.Lines.push_back("You are not in " + Quote(*room) + ".");
      return out;
    }
    std::string line = "Members of " + Quote(r->Name) + ":";
    for (const auto& m : r->Members) line += " " + Quote(m);
    out.Lines.push_back(std::move(line));
    return out;
  }
  if (name == "hello") {
    send(MsgHello, 0, "");
    return out;
  }
  if (name == "help") {
    out.Lines = HelpLines();
    return out;
  }
  if (name == "quit") {
    out.Quit = true;
    return out;
  }
  out.Lines.push_back("Unknown command /" + Quote(name) + " - /help lists the commands.");
  return out;
}

Outcome ChatClient::Receive(const ServerMessage& m) {
  Outcome out;
  auto say = [&](std::string line) { out.Lines.push_back(std::move(line)); };
  const std::string_view text = m.Text;

  if (m.Result == ResNotLoggedIn) {
    if (m.Code == MsgAccount && !pendingChanges_.empty()) pendingChanges_.pop_front();
    say("Not logged in: log in first with /nick <nickname>.");
    return out;
  }
  switch (m.Code) {
    case MsgHello:
      say("Connected: server version " + Quote(text) + ". Log in with /nick <nickname> [password].");
      out.Requests.push_back(EncodeRequest(MsgHello, 0, ""));
      break;

    case MsgServerInfo:
      if (m.Sub == InfoWelcome) {
        auto f = SplitFields(text, 2, 2);
        say("Welcome to " + Quote(f[0]));
        std::string_view welcome = f[1];
        while (!welcome.empty()) {
          const std::size_t end = welcome.find("\r\n");
          say("  " + Quote(welcome.substr(0, end)));
          if (end == std::string_view::npos) break;
          welcome.remove_prefix(end + 2);
        }
      } else if (m.Sub == InfoBanners) {
        const std::size_t colon = text.find(':');
        std::string_view banners = colon == std::string_view::npos ? text : text.substr(colon + 1);
        while (!banners.empty()) {
          const std::size_t end = banners.find("\r\n");
          say("Banner: " + Quote(banners.substr(0, end)));
          if (end == std::string_view::npos) break;
          banners.remove_prefix(end + 2);
        }
      } else if (m.Sub == InfoRooms) {
        roomList_.clear();
        std::string names;
        for (const auto& item : SplitItems(text)) {
          if (auto d = DecodeRoomDescription(item)) {
            names += (names.empty() ? " " : ", ") + Quote(d->Name) + " (" + std::to_string(d->Members) + ")";
            roomList_.push_back(std::move(*d));
          }
        }
        say(std::to_string(roomList_.size()) + " rooms:" + names);
      } else if (m.Sub == InfoUsers) {
        userList_.clear();
        std::string names;
        for (const auto& item : SplitItems(text)) {
          if (auto u = DecodeUserEntry(item)) {
            names += (names.empty() ? " " : ", ") + Quote(u->Nickname);
            userList_.push_back(std::move(*u));
          }
        }
        say(std::to_string(userList_.size()) + " users online:" + names);
      }
      break;

    case MsgUserList:
      if (m.Sub == SubListed) {
        if (auto u = DecodeUserEntry(text)) {
          auto it = std::find_if(userList_.begin(), userList_.end(),
                                 [&](const UserEntry& e) { return SameName(e.Nickname, u->Nickname); });
          if (it == userList_.end()) {
            if (!SameName(u->Nickname, nickname_)) say(Quote(u->Nickname) + " is online.");
            userList_.push_back(std::move(*u));
          } else {
            *it = std::move(*u);
          }
        }
      } else if (m.Sub == SubUnlisted) {
        std::erase_if(userList_, [&](const UserEntry& e) { return SameName(e.Nickname, text); });
      }
      break;

    case MsgRoomList:
      if (m.Sub == SubListed) {
        if (auto d = DecodeRoomDescription(text)) {
          auto it = std::find_if(roomList_.begin(), roomList_.end(),
                                 [&](const RoomDescription& r) { return SameName(r.Name, d->Name); });
          if (it == roomList_.end())
            roomList_.push_back(std::move(*d));
          else
            *it = std::move(*d);
        }
      } else if (m.Sub == SubUnlisted) {
        std::erase_if(roomList_, [&](const RoomDescription& r) { return SameName(r.Name, text); });
      }
      break;

    case MsgLogin: {
      std::string asked;
      if (!pendingLogins_.empty()) {
        asked = pendingLogins_.front();
        pendingLogins_.pop_front();
      }
      if (m.Result == ResOk) {
        const std::string old = nickname_;
        if (!asked.empty()) nickname_ = asked;
        if (!old.empty()) RenameEverywhere(old, nickname_);
        say("You are logged in as " + Quote(nickname_) +
            (text.empty() ? std::string(" (guest).") : " (registered, colour " + Quote(text) + ")."));
      } else {
        say("Login as " + Quote(asked) + " refused: " + ResultWords(m.Result) + ".");
      }
      break;
    }

    case MsgJoinRoom: {
      auto f = SplitFields(text, 2, 2);
      if (m.Result == ResOk) {
        EnterRoom(f[0]);
        say("You entered " + Quote(f[0]) + ".");
      } else if (m.Result == ResTooManyRooms) {
        say("No new room: the server has too many rooms.");
      } else if (m.Result == ResAddressRefused) {
        say("Can't enter " + Quote(f[0]) + ": your address is banned there.");
      } else if (m.Result == ResRoomClosed) {
        say("Can't enter " + Quote(f[0]) + ": the room is closed (invitation only).");
      } else {
        say("Can't enter " + Quote(f[0]) + ": " + ResultWords(m.Result) + ".");
      }
      break;
    }

    case MsgInvite:
    case MsgAddressNote:
    case MsgPrivate: {
      auto f = SplitFields(text, 3, 3);
      if (m.Sub == SubAway) {
        say(Quote(f[0]) + " is away" + (f[1].empty() ? std::string(".") : ": " + Quote(f[1])));
      } else if (m.Result == ResNoSuchUser) {
        say("No such user: " + Quote(m.Code == MsgInvite ? f[1] : f[0]) + ".");
      } else if (m.Result == ResNotPermitted) {
        say("Not permitted to invite into " + Quote(f[0]) + ".");
      } else if (m.Code == MsgInvite) {
        say("Invited " + Quote(f[1]) + " into " + Quote(f[0]) + ".");
      } else if (m.Code == MsgPrivate) {
        say("-> *" + Quote(f[0]) + "* " + Quote(f[2]));
      } else {
        say(ResultWords(m.Result));
      }
      break;
    }

    case MsgRoomText:
      if (m.Result == ResMuted)
        say("You are muted in " + Quote(text) + ".");
      else
        say("Not permitted: operator messages in " + Quote(text) + " need room rights.");
      break;

    case MsgRoomSettings:
      say("Not permitted to change the settings of " + Quote(text) + ".");
      break;

    case MsgPersonal:
      if (auto n = DecodePersonalNotice(m)) {
        if (n->Kind == PersonalPrivate) {
          say("*" + Quote(n->Sender) + "* " + Quote(n->Text));
        } else if (n->Kind == PersonalInvitation) {
          say(Quote(n->Sender) + " invites you into " + Quote(n->Text) + " (/join to accept).");
        } else if (n->Kind == PersonalKicked) {
          say(Quote(n->Sender) + " put you out of " + Quote(n->Text) + ".");
          DropRoom(n->Text);
        } else if (n->Kind == PersonalAddressNote) {
          auto f = SplitFields(n->Text, 2, 2);
          say("Note from " + Quote(n->Sender) + " (address " + Quote(f[0]) + "): " + Quote(f[1]));
        }
      }
      break;

    case MsgRoomInfo:
      if (auto d = DecodeRoomDescription(text)) {
        std::string line = "Room " + Quote(d->Name) + ": " + std::to_string(d->Members) + " members, limit " +
                           (d->MemberLimit ? std::to_string(d->MemberLimit) : std::string("none")) +
                           ", colour " + Quote(d->Colour) + (d->System ? ", system room" : "") +
                           (d->Closed ? ", closed" : ", open") + (d->Hidden ? ", hidden" : "") +
                           (m.Sub == '1' ? "; you may change it" : "");
        say(line);
        if (!d->Topic.empty()) say("Topic: " + Quote(d->Topic));
      }
      break;

    case MsgAccount:
      if (m.Sub == SubReadProfile) {
        std::optional<ProfileChange> change;
        if (!pendingChanges_.empty()) {
          change = std::move(pendingChanges_.front());
          pendingChanges_.pop_front();
        }
        if (m.Result != ResOk) {
          say("Profile: " + ResultWords(m.Result) + ".");
          break;
        }
        auto f = SplitFields(text, 4, 4);
        if (change && (change->NewDigest || change->Profile)) {
          const std::string& newDigest = change->NewDigest ? *change->NewDigest : change->OldDigest;
          const std::vector<std::string>& p =
              change->Profile ? *change->Profile : std::vector<std::string>{f[0], f[1], f[2]};
          out.Requests.push_back(EncodeRequest(
              MsgAccount, SubChangeProfile,
              JoinFields({change->OldDigest, newDigest, p[0], p[1], p[2], f[3].empty() ? "0" : f[3]})));
        } else {
          say("Profile: " + Quote(f[0]) + " | " + Quote(f[1]) + " | " + Quote(f[2]) +
              (f[3] == "1" ? " (invisible)" : ""));
        }
      } else if (m.Result != ResOk) {
        say((m.Sub == SubRegister ? "Registration refused: " : "Refused: ") + ResultWords(m.Result) + ".");
      } else if (m.Sub == SubRegister) {
        say("Nickname registered.");
      } else if (m.Sub == SubChangeProfile) {
        say("Profile and password saved.");
      } else if (m.Sub == SubDeleteAccount) {
        say("Your registration is deleted; you go on as a guest.");
      }
      break;

    case MsgHidden:
      say(m.Sub == '1' ? "You are hidden from the user list." : "You are shown in the user list.");
      break;

    case MsgRoomRights:
    case MsgKick:
    case MsgMute:
    case MsgBan: {
      auto f = SplitFields(text, 2, 2);
      if (m.Result == ResNoSuchUser)
        say("No such " + std::string(m.Code == MsgBan ? "user" : "member") + ": " + Quote(f[1]) + ".");
      else
        say("Not permitted in " + Quote(f[0]) + ".");
      break;
    }

    case MsgRoomEvent:
      if (auto e = DecodeRoomEvent(m)) return RoomEventLines(*e);
      break;

    case MsgDisconnect:
      say("Disconnected by the server: " + ResultWords(m.Result) +
          (text.empty() ? std::string(".") : " (" + Quote(text) + ")."));
      break;

    case MsgKickUser:
      if (m.Result == ResOk)
        say(Quote(text) + " was disconnected.");
      else if (m.Result == ResNoSuchUser)
        say("No such user: " + Quote(text) + ".");
      else
        say("Not permitted: only server operators may disconnect users.");
      break;

    case MsgWhois: {
      if (m.Result != ResOk) {
        say("No such user: " + Quote(text) + ".");
        break;
      }
      auto f = SplitFields(text, 10, 10);
      say("Whois " + Quote(f[0]) + ": colour " + Quote(f[1]) + (f[9] == "1" ? ", server operator" : "") +
          (f[6].empty() && f[7].empty() && f[8].empty() && f[9].empty() ? ", guest" : ", registered"));
      if (!f[4].empty())
        say("  online, idle " + Quote(f[4]) + " s" +
            (f[2] == "1" ? ", away: " + Quote(f[3]) : std::string()) +
            (f[5].empty() ? std::string() : ", address " + Quote(f[5])));
      else
        say("  not online");
      if (!f[6].empty() || !f[7].empty() || !f[8].empty())
        say("  profile: " + Quote(f[6]) + " | " + Quote(f[7]) + " | " + Quote(f[8]));
      break;
    }

    default:
      say("Server message " + std::to_string(m.Code) + "/" + std::to_string(m.Sub) + ": " +
          ResultWords(m.Result) + (text.empty() ? std::string() : " " + Quote(text)));
      break;
  }
  return out;
}

Outcome ChatClient::RoomEventLines(const RoomEvent& e) {
  Outcome out;
  auto say = [&](const std::string& line) {
    std::string shown(1, '[');
    shown += Quote(e.Room);
    shown += "] ";
    shown += line;
    out.Lines.push_back(std::move(shown));
  };
  const std::string actor = Quote(e.Actor);
  Room* room = FindRoom(e.Room);
  const bool me = !nickname_.empty() && SameName(e.Actor, nickname_);
  auto letterOf = [](std::string_view t) { return t.empty() ? '0' : t.back(); };

  switch (e.Event) {
    case EvtMemberPresent:
      if (room) room->Members.push_back(e.Actor);
      break;
    case EvtRoomText:
      say("<" + actor + "> " + (e.EventSub == SubOperatorText ? "(operator) " : "") + Quote(e.Text));
      break;
    case EvtJoined:
      if (room) room->Members.push_back(e.Actor);
      if (me && room) {
        std::string others;
        for (const auto& m : room->Members)
          if (!SameName(m, nickname_)) others += (others.empty() ? " " : ", ") + Quote(m);
        say("You are in as " + RightsWords(letterOf(e.Text)) +
            (others.empty() ? std::string("; nobody else is here.") : "; also here:" + others + "."));
      } else {
        say(actor + " entered (" + RightsWords(letterOf(e.Text)) + ").");
      }
      break;
    case EvtLeft:
      if (room) std::erase_if(room->Members, [&](const std::string& m) { return SameName(m, e.Actor); });
      say(actor + " left.");
      break;
    case EvtAway:
      if (e.EventSub == '1') {
        auto f = SplitFields(e.Text, 2, 2);
        say(actor + " is away" + (f[0].empty() ? std::string(".") : ": " + Quote(f[0])));
      } else {
        say(actor + " is back.");
      }
      break;
    case EvtBan:
      say(actor + (e.EventSub == '1' ? " banned the address of " : " lifted the ban on ") + Quote(e.Text) +
          ".");
      break;
    case EvtKickedOut:
      say(actor + " disconnected " + Quote(e.Text) + " from the server.");
      break;
    case EvtColour:
      say(actor + " changed colour to " + Quote(e.ActorColour) + ".");
      break;
    case EvtMute:
      say(actor + (e.EventSub == '1' ? " muted " : " unmuted ") + Quote(e.Text) + ".");
      break;
    case EvtKick:
      say(actor + " kicked " + Quote(e.Text) + " out.");
      break;
    case EvtRenamed: {
      auto f = SplitFields(e.Text, 2, 2);
      if (room)
        for (auto& m : room->Members)
          if (SameName(m, f[0])) m = e.Actor;
      say(Quote(f[0]) + " is now known as " + actor + ".");
      break;
    }
    case EvtRights: {
      auto f = SplitFields(e.Text, 2, 2);
      const std::string target = Quote(f[0]);
      switch (e.EventSub) {
        case RightsMadeOperator:
          say(actor + " made " + target + " an operator.");
          break;
        case RightsRevoked:
          say(actor + " took the operator rights of " + target + ".");
          break;
        case RightsMadeOwner:
          say(actor + " made " + target + " the owner.");
          break;
        case RightsPreviousOwner:
          say(target + " is now " + RightsWords(letterOf(f[1])) + ".");
          break;
        case RightsChatOPLost:
          say(target + " is no longer a server operator.");
          break;
        default:
          say(actor + " left the rights of " + target + " as they were.");
          break;
      }
      break;
    }
    case EvtSettings:
      if (auto d = DecodeRoomDescription(e.Text)) {
        std::string line = actor + " changed the room:";
        if (e.EventSub & 0x08) line += d->Topic.empty() ? " no topic;" : " topic " + Quote(d->Topic) + ";";
        if (e.EventSub & 0x10) line += " colour " + Quote(d->Colour) + ";";
        if (e.EventSub & 0x20)
          line +=
              d->MemberLimit ? " limit " + std::to_string(d->MemberLimit) + ";" : std::string(" no limit;");
        if (e.EventSub & 0x80) line += d->Closed ? " closed;" : " open;";
        if (e.EventSub & 0x40) line += d->Hidden ? " hidden;" : " listed;";
        if (line.back() == ';') line.pop_back();
        say(line + ".");
      }
      break;
    case EvtKnock:
      say(Quote(e.Text) + " was refused entry.");
      break;
    default:
      say("room event " + std::to_string(e.Event) + " from " + actor + ": " + Quote(e.Text));
      break;
  }
  return out;
}

}  // namespace koru::chat
