/*
 * Turns typed lines into encoded requests and server messages into display lines, keeping the
 * client's picture of login, rooms, members and pending questions in between. Input and Receive
 * each fill an Outcome and pass it through Finish. With windows on, Finish holds back lines for
 * rooms other than the current one and releases them once that room is current. Answers still due
 * are tracked in queues and counters that each reply takes from. ConnectionLost empties them and
 * keeps the nickname, rooms and current room for a later resume. Prompt, Complete and ActivityList
 * only read this state.
 */
#include "chat_client.h"

#include <algorithm>
#include <cctype>

#include "ansi_text.h"

namespace koru::chat {

// Lowers name byte by byte, then compares it exactly with each entry's Name; nullptr when none
// matches.
const CommandSpec* ChatClient::FindCommand(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& c : Commands())
    if (c.Name == lower) return &c;
  return nullptr;
}

std::vector<std::string> ChatClient::HelpLines() {
  std::vector<std::string> lines{
      "Commands (plain text goes to the current room, or after /query to a user; Tab completes commands,",
      "nicknames and rooms; Alt+1..9 go to the windows of the joined rooms):"};
  constexpr std::size_t kColumn = 32;  // longer usages push their meaning along
  for (const auto& c : Commands()) {
    std::string line = "  /" + std::string(c.Name);
    if (!c.Arguments.empty()) line += Cat({" ", c.Arguments});
    // Pads to column 32 with at least two spaces: "  /join <room>" (14 characters) becomes 32, a
    // 31-character usage becomes 33.
    line.resize(std::max(line.size() + 2, kColumn), ' ');
    lines.push_back(line + std::string(c.Meaning));
  }
  return lines;
}

void ChatClient::ConnectionUp() {
  connected_ = true;
}

// Only a logged-in session is remembered for resuming; a loss before login keeps any earlier
// resume state.
void ChatClient::ConnectionLost() {
  connected_ = false;
  if (!nickname_.empty()) {
    resumeNickname_ = nickname_;
    resumeRooms_ = joinedRooms_;
    resumeCurrent_ = currentRoom_;
  }
  nickname_.clear();
  away_ = false;
  currentRoom_.clear();
  joinedRooms_.clear();
  rooms_.clear();
  roomList_.clear();
  userList_.clear();
  invitation_.clear();
  pendingLogins_.clear();
  pendingJoins_ = 0;
  pendingChanges_.clear();
  pendingSaves_.clear();
  pendingRegistrations_.clear();
  pendingKickUsers_.clear();
  whoisAsked_.clear();
  infoAsked_.clear();
  probes_.clear();
  syncsPending_ = 0;
}

// Asks the server about the client's own nickname. The whois is marked Sync, so TakeMessage can
// tell its answer from a user's /whois. Nothing is sent while disconnected.
Outcome ChatClient::Sync() {
  Outcome out;
  if (!connected_) return out;
  whoisAsked_.push_back(Asked::Sync);
  ++syncsPending_;
  out.Requests.push_back(EncodeRequest(MsgWhois, 0, nickname_));
  return out;
}

Outcome ChatClient::Input(std::string_view typed) {
  Outcome out;
  TakeInput(typed, out);
  Finish(out);
  return out;
}

Outcome ChatClient::Receive(const ServerMessage& m) {
  Outcome out;
  TakeMessage(m, out);
  Finish(out);
  return out;
}

// The Mark takes the index the line is about to get, tying that line to its room and alert flag
// for Finish.
void ChatClient::RoomLine(Outcome& out, std::string_view room, std::string line, bool alert) {
  out.Marks.push_back(Outcome::Mark{out.Lines.size(), std::string(room), alert});
  out.Lines.push_back(std::move(line));
}

// Walks lines and marks together; because marks are in line order, next only moves forward. With
// windows on, a marked line for a joined room other than the current one is held rather than
// shown. All other lines keep their order.
void ChatClient::Finish(Outcome& out) {
  std::vector<std::string> shown;
  std::size_t next = 0;  // the marks are in line order
  for (std::size_t i = 0; i < out.Lines.size(); ++i) {
    const Outcome::Mark* mark = nullptr;
    while (next < out.Marks.size() && out.Marks[next].Line < i) ++next;
    if (next < out.Marks.size() && out.Marks[next].Line == i) mark = &out.Marks[next];
    if (mark && mark->Alert) out.Alert = true;
    // RoomLines gets every room-marked line, whether it is held or shown.
    if (mark && !mark->Room.empty()) out.RoomLines.emplace_back(mark->Room, out.Lines[i]);
    // Lines for rooms not joined, or already left, are shown and never held.
    if (windows_ && mark && !mark->Room.empty() && !SameName(mark->Room, currentRoom_) &&
        FindRoom(mark->Room)) {
      auto h = std::find_if(held_.begin(), held_.end(),
                            [&](const Held& x) { return SameName(x.Room, mark->Room); });
      if (h == held_.end()) h = held_.insert(held_.end(), Held{FindRoom(mark->Room)->Name, {}, false});
      constexpr std::size_t kMostHeld = 500;
      // Keeps the newest 500: a 501st line drops the oldest.
      if (h->Lines.size() == kMostHeld) h->Lines.erase(h->Lines.begin());
      // The stamp is taken when the line arrives, not when it is later released.
      h->Lines.push_back(stamp_ ? stamp_() + out.Lines[i] : std::move(out.Lines[i]));
      h->Mention = h->Mention || mark->Alert;
      continue;
    }
    shown.push_back(std::move(out.Lines[i]));
  }
  out.Lines = std::move(shown);
  out.Marks.clear();
  // Rooms left: nothing of theirs waits any longer.
  std::erase_if(held_, [&](const Held& h) { return !FindRoom(h.Room); });
  // A window made current shows what came while it was not.
  if (windows_ && !SameName(shownRoom_, currentRoom_)) {
    // shownRoom_ makes this happen once per switch. A header like "--- 3 new lines in #r ---" goes
    // to Lines, and the held lines themselves go to Released.
    shownRoom_ = currentRoom_;
    auto h = std::find_if(held_.begin(), held_.end(),
                          [&](const Held& x) { return SameName(x.Room, currentRoom_); });
    if (h != held_.end()) {
      out.Lines.push_back(
          Cat({"--- ", Count(h->Lines.size(), "new line", "new lines"), " in ", RoomName(h->Room), " ---"}));
      for (auto& line : h->Lines) out.Released.push_back(std::move(line));
      held_.erase(h);
    }
  }
}

// Windows are numbered by position in joinedRooms_ from 1, as in the prompt; rooms with nothing
// held are left out.
std::vector<ChatClient::Activity> ChatClient::ActivityList() const {
  std::vector<Activity> list;
  for (std::size_t i = 0; i < joinedRooms_.size(); ++i)
    for (const auto& h : held_)
      if (SameName(h.Room, joinedRooms_[i]) && !h.Lines.empty())
        list.push_back(Activity{static_cast<int>(i + 1), h.Room, h.Lines.size(), h.Mention});
  return list;
}

bool ChatClient::Ignored(std::string_view nickname) const {
  return std::any_of(ignored_.begin(), ignored_.end(),
                     [&](const std::string& n) { return SameName(n, nickname); });
}

// A line that can't be converted from UTF-8 is refused whole; trailing CR and LF are cut, and
// blank lines send nothing.
void ChatClient::TakeInput(std::string_view typed, Outcome& out) {
  const auto converted = Utf8ToAnsi(typed);
  if (!converted) {
    out.Lines.emplace_back("Not sent: the line holds characters the chat can't carry.");
    return;
  }
  std::string_view line = *converted;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (Trim(line).empty()) return;

  // A single leading slash starts a command: its first word names the command, and the rest is
  // passed on as args.
  if (line.front() == '/' && !(line.size() > 1 && line[1] == '/')) {
    std::string_view args = line.substr(1);
    const std::string_view name = NextWord(args);
    const CommandSpec* command = FindCommand(name);
    if (!command) {
      out.Lines.push_back("Unknown command /" + Printable(name) + " - /help lists the commands.");
      return;
    }
    using Needs = CommandSpec::Needs;
    // Checked in order of need: connection, then login, then a room. Each check refuses with its
    // own line before the command runs.
    if (command->Requires != Needs::Nothing && !connected_) {
      out.Lines.emplace_back("Not connected to the server: nothing sent (/quit leaves).");
      return;
    }
    if ((command->Requires == Needs::Login || command->Requires == Needs::Room) && nickname_.empty()) {
      out.Lines.emplace_back("Not logged in: log in first with /nick <nickname>.");
      return;
    }
    if (command->Requires == Needs::Room && currentRoom_.empty()) {
      out.Lines.emplace_back("You are in no room: /join a room first.");
      return;
    }
    (this->*command->Run)(args, out);
    return;
  }
  if (line.front() == '/') line.remove_prefix(1);  // "//text" sends "/text"
  if (!connected_) {
    out.Lines.emplace_back("Not connected to the server: nothing sent (/quit leaves).");
  } else if (!query_.empty()) {
    if (nickname_.empty())
      out.Lines.emplace_back("Not logged in: log in first with /nick <nickname>.");
    else
      out.Requests.push_back(EncodeRequest(MsgPrivate, 0, query_ + kFieldSeparator + std::string(line)));
  } else if (currentRoom_.empty()) {
    out.Lines.emplace_back("You are in no room: /join a room first.");
  } else {
    out.Requests.push_back(EncodeRequest(MsgRoomText, 0, currentRoom_ + kFieldSeparator + std::string(line)));
  }
}

void ChatClient::TakeMessage(const ServerMessage& m, Outcome& out) {
  // Every request code answers once; what was asked is taken off its queue
  // whatever the answer.
  if (m.Result == ResNotLoggedIn) {
    // Each queue whose code matches gives up its front entry, just as a real answer would take it.
    if (m.Code == MsgAccount && !pendingChanges_.empty()) pendingChanges_.pop_front();
    if (m.Code == MsgWhois && !whoisAsked_.empty()) {
      const Asked why = whoisAsked_.front();
      whoisAsked_.pop_front();
      // A probe's whois also drops the front probe, keeping the two queues in step.
      if (why == Asked::Probe && !probes_.empty()) probes_.pop_front();
      // A whois made for Sync ends silently, as the user didn't ask for it.
      if (why == Asked::Sync) {
        if (syncsPending_ > 0) --syncsPending_;
        return;
      }
    }
    if (m.Code == MsgJoinRoom && pendingJoins_ > 0) --pendingJoins_;
    if (m.Code == MsgKickUser && !pendingKickUsers_.empty()) pendingKickUsers_.pop_front();
    out.Lines.emplace_back("Not logged in: log in first with /nick <nickname>.");
    return;
  }
  // The first row with the message's code shows it. Codes without a row get a generic line with
  // code, sub-code, result words and text.
  for (const auto& row : ServerMessages()) {
    if (row.Code == m.Code) {
      (this->*row.Show)(m, out);
      return;
    }
  }
  out.Lines.push_back("Server message " + std::to_string(m.Code) + "/" + std::to_string(m.Sub) + ": " +
                      ResultWords(m.Result) +
                      (m.Text.empty() ? std::string() : Cat({" ", Printable(m.Text)})));
  return;
}

// Built as where, who, activity, then "> ". With windows on, room #l second among joined rooms, a
// query to bob and held lines in windows 1 and 3 (a mention in 3), it gives "[2:#l] ann -> bob
// [Act: 1,3!]> ".
std::string ChatClient::Prompt() const {
  // While away from the server: the name to come back as.
  const std::string& name = connected_ ? nickname_ : resumeNickname_;
  std::string who = name.empty() ? "(not logged in)" : Printable(name);
  if (!connected_) who += " (not connected)";
  std::string where;
  if (!currentRoom_.empty()) {
    where = Cat({"[", Printable(currentRoom_), "] "});
    // With windows: the current window's number among the joined rooms.
    if (windows_)
      for (std::size_t i = 0; i < joinedRooms_.size(); ++i)
        if (SameName(joinedRooms_[i], currentRoom_))
          where = Cat({"[", std::to_string(i + 1), ":", Printable(currentRoom_), "] "});
  }
  if (!query_.empty()) who += Cat({" -> ", Printable(query_)});
  std::string activity;
  for (const auto& a : ActivityList())
    activity += Cat({activity.empty() ? " [Act: " : ",", std::to_string(a.Window), a.Mention ? "!" : ""});
  if (!activity.empty()) activity += "]";
  return Cat({where, who, activity, "> "});
}

// Completes the last space-separated word of before. A first word starting with "/" completes as a
// command, a word after a room-taking command as a room, anything else as a nickname. Each match
// is returned once, in order of preference.
std::vector<std::string> ChatClient::Complete(std::string_view before) const {
  std::vector<std::string> found;
  const std::size_t start =
      before.find_last_of(' ') == std::string_view::npos ? 0 : before.find_last_of(' ') + 1;
  const std::string_view word = before.substr(start);
  const auto ansiWord = Utf8ToAnsi(word);
  // A word with characters the chat can't carry completes to nothing.
  if (!ansiWord) return found;
  if (start == 0 && !word.empty() && word.front() == '/') {
    const std::string lower = FoldName(word.substr(1));
    for (const auto& c : Commands())
      if (std::string_view(c.Name).substr(0, lower.size()) == lower) found.push_back(Cat({"/", c.Name}));
    return found;
  }
  // An empty word, when before ends in a space, is not completed.
  if (word.empty()) return found;
  // The word after a command that takes a room: room names, joined ones first.
  std::string_view command = before.substr(0, start);
  const bool roomWanted = [&] {
    if (command.empty() || command.front() != '/') return false;
    command.remove_prefix(1);
    const std::string_view name = NextWord(command);
    static constexpr std::string_view kRoomCommands[] = {"join", "j",    "leave",   "part",
                                                         "room", "info", "members", "names"};
    const std::string folded = FoldName(name);
    // For /invite the room is the second argument: "/invite ann #r" completes #r, while in
    // "/invite #r" the word is not taken as a room.
    const bool invite = folded == "invite" && !NextWord(command).empty() && Trim(command).empty();
    // The other room commands take the room only as their first argument, so in "/join #a #b" the
    // #b falls through to nicknames.
    return invite || (Trim(command).empty() && std::find(std::begin(kRoomCommands), std::end(kRoomCommands),
                                                         folded) != std::end(kRoomCommands));
  }();
  if (roomWanted) {
    // Joined rooms come before listed ones; duplicates are dropped by their UTF-8 form.
    std::vector<std::string> rooms = joinedRooms_;
    for (const auto& d : roomList_) rooms.push_back(d.Name);
    const std::string prefix = FoldName(*ansiWord);
    for (const auto& r : rooms) {
      if (FoldName(r).rfind(prefix, 0) != 0) continue;
      const std::string shown = AnsiToUtf8(r);
      if (std::find(found.begin(), found.end(), shown) == found.end()) found.push_back(shown);
    }
    return found;
  }
  // Members of the current room first, then the other online users; the
  // first word of a line is a nickname addressed: "nick:".
  std::vector<std::string> names;
  // Members of the current room come before other online users.
  if (const Room* r = FindRoom(currentRoom_))
    for (const auto& m : r->Members) names.push_back(m.Nickname);
  for (const auto& u : userList_) names.push_back(u.Nickname);
  const std::string prefix = FoldName(*ansiWord);
  for (const auto& n : names) {
    if (IsMe(n) || FoldName(n).rfind(prefix, 0) != 0) continue;
    // At the start of a line a nickname gets ":", so "an" becomes "ann:"; the client's own
    // nickname is never offered.
    const std::string shown = AnsiToUtf8(n) + (start == 0 ? ":" : "");
    if (std::find(found.begin(), found.end(), shown) == found.end()) found.push_back(shown);
  }
  return found;
}

std::vector<std::string> ChatClient::Members(std::string_view room) const {
  std::vector<std::string> names;
  if (const Room* r = FindRoom(room))
    for (const auto& m : r->Members) names.push_back(m.Nickname);
  return names;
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

ChatClient::Member* ChatClient::FindMember(Room& room, std::string_view nickname) {
  for (auto& m : room.Members)
    if (SameName(m.Nickname, nickname)) return &m;
  return nullptr;
}

// A room entered again keeps its members and only takes the new colour.
void ChatClient::EnterRoom(const std::string& name, const std::string& colour) {
  if (Room* r = FindRoom(name))
    r->Colour = colour;
  else
    rooms_.push_back(Room{name, colour, {}});
  // Joined order is first-entry order, which fixes the window numbers.
  if (std::none_of(joinedRooms_.begin(), joinedRooms_.end(),
                   [&](const std::string& r) { return SameName(r, name); }))
    joinedRooms_.push_back(name);
  // Entering the rooms again after a lost connection: the room the user
  // talked in stays the current one, whatever order the answers come in.
  if (resumeCurrent_.empty() || SameName(name, resumeCurrent_) || currentRoom_.empty()) currentRoom_ = name;
}

void ChatClient::DropRoom(std::string_view name) {
  const std::string dropped(name);  // the name may live in the lists below
  std::erase_if(rooms_, [&](const Room& r) { return SameName(r.Name, dropped); });
  std::erase_if(joinedRooms_, [&](const std::string& r) { return SameName(r, dropped); });
  // The current room falls back to the last joined one, or none: leaving #b from [#a, #b, #c]
  // while in #b makes #c current.
  if (SameName(currentRoom_, dropped))
    currentRoom_ = joinedRooms_.empty() ? std::string() : joinedRooms_.back();
}

bool ChatClient::IsMe(std::string_view nickname) const {
  return !nickname_.empty() && SameName(nickname, nickname_);
}

// A case-folded whole-word search. Name bytes are letters, digits, '_', '-' and every byte from
// 0x80, so for ann "hi ann!" is a mention while "joanne" and "ann_x" are not.
bool ChatClient::MentionsMe(std::string_view text) const {
  if (nickname_.empty()) return false;
  const std::string folded = FoldName(text);
  const std::string me = FoldName(nickname_);
  auto isNameByte = [](unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '_' || c == '-'; };
  // Every occurrence is tried, so an embedded match earlier doesn't hide a whole word later.
  for (std::size_t at = folded.find(me); at != std::string::npos; at = folded.find(me, at + 1)) {
    const bool startOk = at == 0 || !isNameByte(static_cast<unsigned char>(folded[at - 1]));
    const std::size_t end = at + me.size();
    const bool endOk = end == folded.size() || !isNameByte(static_cast<unsigned char>(folded[end]));
    if (startOk && endOk) return true;
  }
  return false;
}

std::string ChatClient::UserName(std::string_view nickname, std::string_view colour) const {
  return style_.Coloured(Printable(nickname), colour);
}

// The colour comes from the online users first, then from any room's members; a name found in
// neither is shown uncoloured.
std::string ChatClient::UserName(std::string_view nickname) const {
  for (const auto& u : userList_)
    if (SameName(u.Nickname, nickname)) return UserName(nickname, u.Colour);
  for (const auto& r : rooms_)
    for (const auto& m : r.Members)
      if (SameName(m.Nickname, nickname)) return UserName(nickname, m.Colour);
  return Printable(nickname);
}

// A joined room's colour wins over the room list's.
std::string ChatClient::RoomName(std::string_view room) const {
  if (const Room* r = FindRoom(room)) return style_.Coloured(Printable(room), r->Colour);
  for (const auto& d : roomList_)
    if (SameName(d.Name, room)) return style_.Coloured(Printable(room), d.Colour);
  return Printable(room);
}

}  // namespace koru::chat
