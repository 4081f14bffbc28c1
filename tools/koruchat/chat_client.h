// The terminal client's logic without any input or output: what a typed line
// sends, and how each server message reads as text. Text that the user sees or
// types is UTF-8; the wire carries Windows-1252 bytes.
//
// Typed commands and server messages are looked up in tables (client_commands.cpp,
// server_messages.cpp, room_events.cpp); this class holds the state they share.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_protocol.h"
#include "terminal_style.h"
#include "wording.h"

namespace koru::chat {

// What one typed line or one server message leads to.
struct Outcome {
  std::vector<std::string> Requests;  // encoded requests to send, in order
  std::vector<std::string> Lines;     // lines to show, UTF-8, without time stamps
  bool Quit = false;
  bool Clear = false;  // /clear: the screen is cleared before the lines
  bool Alert = false;  // a mention or a private message came (shown or held)
  // After Lines: the held lines of a window made current, each with the time
  // stamp of its arrival already in front.
  std::vector<std::string> Released;
  // The lines of rooms (Windows-1252 room name, line), for room logs; held
  // lines of other windows included.
  std::vector<std::pair<std::string, std::string>> RoomLines;
  // While a message is handled: which lines belong to a room or alert the user.
  struct Mark {
    std::size_t Line;
    std::string Room;  // empty: of no room
    bool Alert = false;
  };
  std::vector<Mark> Marks;
};

class ChatClient;

// One typed command: its name, how it is used, and what runs it.
struct CommandSpec {
  enum class Needs { Nothing, Connection, Login, Room };
  std::string_view Name;
  std::string_view Arguments;  // "<nickname> [room]"
  std::string_view Meaning;
  Needs Requires;
  void (ChatClient::*Run)(std::string_view args, Outcome& out);
};

// How one server message code is shown.
struct ServerMessageSpec {
  uint8_t Code;
  std::string_view Name;
  void (ChatClient::*Show)(const ServerMessage& message, Outcome& out);
};

// How one room event is shown.
struct RoomEventSpec {
  uint8_t Event;
  std::string_view Name;
  void (ChatClient::*Show)(const RoomEvent& event, Outcome& out);
};

class ChatClient {
 public:
  // A line the user typed (UTF-8).
  Outcome Input(std::string_view line);
  // A message the server sent.
  Outcome Receive(const ServerMessage& message);

  // Windows (on a terminal): lines of a joined room other than the current
  // one are held until that room becomes current (/window N, Alt+N, /room),
  // and the prompt's activity list names their windows. Off: every line is
  // shown at once (scripts, pipes).
  void SetWindows(bool on) { windows_ = on; }
  // The time stamp put in front of a held line when it arrives.
  void SetTimeStamp(std::string (*stamp)()) { stamp_ = stamp; }
  // The window number (1 up) of each joined room with held lines, and
  // whether one of them mentions the user.
  struct Activity {
    int Window;
    std::string Room;
    std::size_t Lines;
    bool Mention;
  };
  std::vector<Activity> ActivityList() const;

  // The connection came up (before the server's greeting) or went away. After a
  // loss the client forgets what the server told it but keeps its nickname,
  // password digest and rooms, to log in and rejoin when the greeting comes.
  void ConnectionUp();
  void ConnectionLost();
  bool Connected() const { return connected_; }
  // True while a login or a room entry waits for its answer: a script's next
  // line may depend on it.
  bool AwaitingAnswer() const {
    return !connected_ || !pendingLogins_.empty() || pendingJoins_ > 0 || !pendingRegistrations_.empty() ||
           !pendingChanges_.empty() || !pendingSaves_.empty();
  }
  // The end of a script: a request whose answer comes after those of every
  // request sent before it (a who-is of the own nickname, answered in
  // silence). Settled() is true once every sync was answered and nothing
  // else waits for an answer.
  Outcome Sync();
  bool Settled() const {
    return syncsPending_ == 0 && !AwaitingAnswer() && whoisAsked_.empty() && infoAsked_.empty() &&
           probes_.empty() && pendingKickUsers_.empty();
  }

  // Colours and highlighting of the lines (none by default).
  void SetStyle(TerminalStyle style) { style_ = style; }

  // The text before the cursor: the current room and the nickname.
  std::string Prompt() const;
  // The nickname the plain lines go to after /query, else empty.
  const std::string& Query() const { return query_; }

  // Completions (UTF-8) of the word that ends at the end of `before`, the text
  // left of the cursor: commands at the start of the line, nicknames elsewhere.
  std::vector<std::string> Complete(std::string_view before) const;

  const std::string& Nickname() const { return nickname_; }
  const std::string& CurrentRoom() const { return currentRoom_; }
  const std::vector<std::string>& JoinedRooms() const { return joinedRooms_; }
  // Members of a joined room in order of entry (empty for an unknown room).
  std::vector<std::string> Members(std::string_view room) const;

  // The help text, made from the command table: one line per command.
  static std::vector<std::string> HelpLines();
  // The command of that name, letter case ignored; nothing when unknown.
  static const CommandSpec* FindCommand(std::string_view name);

 private:
  struct Member {
    std::string Nickname;
    std::string Colour;
    char Letter = '0';
  };
  struct Room {
    std::string Name;
    std::string Colour;
    std::vector<Member> Members;
  };
  struct ProfileChange {
    std::string OldDigest;
    std::optional<std::string> NewDigest;             // for /passwd
    std::optional<std::vector<std::string>> Profile;  // for /profile with new texts
  };
  struct Login {
    std::string Nickname;
    std::string Digest;
  };
  // A request the server may leave unanswered. A who-is of the own nickname is
  // sent behind it; when that answer comes and nothing about the request came
  // before it, the request was taken in silence and `IfSilent` says what that means.
  struct Probe {
    uint8_t Code = 0;
    std::string IfSilent;
    bool Answered = false;
  };
  // Why a who-is or a room information request was sent.
  enum class Asked { User, Probe, Topic, Sync };

  static const std::vector<CommandSpec>& Commands();
  static const std::vector<ServerMessageSpec>& ServerMessages();
  static const std::vector<RoomEventSpec>& RoomEvents();

  // Commands (client_commands.cpp).
  void CmdNick(std::string_view args, Outcome& out);
  void CmdJoin(std::string_view args, Outcome& out);
  void CmdLeave(std::string_view args, Outcome& out);
  void CmdRoom(std::string_view args, Outcome& out);
  void CmdMsg(std::string_view args, Outcome& out);
  void CmdNote(std::string_view args, Outcome& out);
  void CmdMe(std::string_view args, Outcome& out);
  void CmdAway(std::string_view args, Outcome& out);
  void CmdBack(std::string_view args, Outcome& out);
  void CmdHide(std::string_view args, Outcome& out);
  void CmdShow(std::string_view args, Outcome& out);
  void CmdColour(std::string_view args, Outcome& out);
  void CmdWhois(std::string_view args, Outcome& out);
  void CmdInvite(std::string_view args, Outcome& out);
  void CmdTopic(std::string_view args, Outcome& out);
  void CmdLimit(std::string_view args, Outcome& out);
  void CmdClose(std::string_view args, Outcome& out);
  void CmdOpen(std::string_view args, Outcome& out);
  void CmdHidden(std::string_view args, Outcome& out);
  void CmdRoomColour(std::string_view args, Outcome& out);
  void CmdInfo(std::string_view args, Outcome& out);
  void CmdOpMsg(std::string_view args, Outcome& out);
  void CmdOp(std::string_view args, Outcome& out);
  void CmdDeop(std::string_view args, Outcome& out);
  void CmdOwner(std::string_view args, Outcome& out);
  void CmdKick(std::string_view args, Outcome& out);
  void CmdMute(std::string_view args, Outcome& out);
  void CmdUnmute(std::string_view args, Outcome& out);
  void CmdBan(std::string_view args, Outcome& out);
  void CmdUnban(std::string_view args, Outcome& out);
  void CmdKickUser(std::string_view args, Outcome& out);
  void CmdRegister(std::string_view args, Outcome& out);
  void CmdProfile(std::string_view args, Outcome& out);
  void CmdPasswd(std::string_view args, Outcome& out);
  void CmdUnregister(std::string_view args, Outcome& out);
  void CmdRooms(std::string_view args, Outcome& out);
  void CmdUsers(std::string_view args, Outcome& out);
  void CmdMembers(std::string_view args, Outcome& out);
  void CmdHello(std::string_view args, Outcome& out);
  void CmdHelp(std::string_view args, Outcome& out);
  void CmdQuit(std::string_view args, Outcome& out);
  void CmdWindow(std::string_view args, Outcome& out);
  void CmdQuery(std::string_view args, Outcome& out);
  void CmdIgnore(std::string_view args, Outcome& out);
  void CmdUnignore(std::string_view args, Outcome& out);
  void CmdClear(std::string_view args, Outcome& out);
  // Input and Receive before windows and marks are applied.
  void TakeInput(std::string_view line, Outcome& out);
  void TakeMessage(const ServerMessage& message, Outcome& out);
  // Holds the lines of other windows, shows those of a window just made
  // current, and collects the room lines (for logs) and alerts.
  void Finish(Outcome& out);
  bool Ignored(std::string_view nickname) const;
  // Shared by the commands.
  void Usage(std::string_view command, Outcome& out) const;
  bool NeedsRegistration(Outcome& out) const;
  void MemberRequest(std::string_view command, std::string_view args, uint8_t code, uint8_t sub,
                     std::string ifSilent, Outcome& out);
  void Settings(uint8_t flags, std::string_view topic, std::string_view colour, std::string_view limit,
                std::string_view closed, std::string_view hidden, Outcome& out);
  void ProfileRequest(ProfileChange change, Outcome& out);
  void SendProbed(uint8_t code, uint8_t sub, const std::string& text, std::string ifSilent, Outcome& out);

  // Server messages (server_messages.cpp).
  void OnGreeting(const ServerMessage& m, Outcome& out);
  void OnServerInfo(const ServerMessage& m, Outcome& out);
  void OnUserList(const ServerMessage& m, Outcome& out);
  void OnRoomList(const ServerMessage& m, Outcome& out);
  void OnLogin(const ServerMessage& m, Outcome& out);
  void OnJoin(const ServerMessage& m, Outcome& out);
  void OnInvite(const ServerMessage& m, Outcome& out);
  void OnAddressNote(const ServerMessage& m, Outcome& out);
  void OnPrivate(const ServerMessage& m, Outcome& out);
  void OnRoomText(const ServerMessage& m, Outcome& out);
  void OnRoomSettings(const ServerMessage& m, Outcome& out);
  void OnPersonal(const ServerMessage& m, Outcome& out);
  void OnRoomInfo(const ServerMessage& m, Outcome& out);
  void OnAccount(const ServerMessage& m, Outcome& out);
  void OnHidden(const ServerMessage& m, Outcome& out);
  void OnModeration(const ServerMessage& m, Outcome& out);
  void OnRoomEvent(const ServerMessage& m, Outcome& out);
  void OnDisconnect(const ServerMessage& m, Outcome& out);
  void OnKickUser(const ServerMessage& m, Outcome& out);
  void OnWhois(const ServerMessage& m, Outcome& out);
  // The addressee of a request is away: code 1, 2 or 24 with sub 6.
  void AnsweredAway(const ServerMessage& m, Outcome& out);
  void MarkAnswered(uint8_t code);
  void LoggedIn(Outcome& out);

  // Room events (room_events.cpp).
  void EvMemberPresent(const RoomEvent& e, Outcome& out);
  void EvRoomText(const RoomEvent& e, Outcome& out);
  void EvJoined(const RoomEvent& e, Outcome& out);
  void EvLeft(const RoomEvent& e, Outcome& out);
  void EvAway(const RoomEvent& e, Outcome& out);
  void EvBan(const RoomEvent& e, Outcome& out);
  void EvKickedOut(const RoomEvent& e, Outcome& out);
  void EvColour(const RoomEvent& e, Outcome& out);
  void EvMute(const RoomEvent& e, Outcome& out);
  void EvKick(const RoomEvent& e, Outcome& out);
  void EvRenamed(const RoomEvent& e, Outcome& out);
  void EvRights(const RoomEvent& e, Outcome& out);
  void EvSettings(const RoomEvent& e, Outcome& out);
  void EvKnock(const RoomEvent& e, Outcome& out);
  void SayInRoom(const RoomEvent& e, const std::string& line, Outcome& out) const;
  // A line of a room (for windows and logs); alert: it mentions the user.
  static void RoomLine(Outcome& out, std::string_view room, std::string line, bool alert = false);

  // State.
  Room* FindRoom(std::string_view name);
  const Room* FindRoom(std::string_view name) const;
  Member* FindMember(Room& room, std::string_view nickname);
  void EnterRoom(const std::string& name, const std::string& colour);
  void DropRoom(std::string_view name);
  bool IsMe(std::string_view nickname) const;
  bool MentionsMe(std::string_view text) const;
  // Names in their colours when the style has colour (UTF-8, made printable).
  std::string UserName(std::string_view nickname, std::string_view colour) const;
  std::string UserName(std::string_view nickname) const;
  std::string RoomName(std::string_view room) const;
  std::string RoomListLine(const RoomDescription& r) const;

  bool connected_ = false;
  TerminalStyle style_;
  std::string nickname_;  // empty until logged in (Windows-1252)
  bool registered_ = false;
  bool away_ = false;
  std::string digest_;  // the password digest of the last accepted login
  std::string currentRoom_;
  std::vector<std::string> joinedRooms_;
  std::vector<Room> rooms_;
  std::vector<RoomDescription> roomList_;
  std::vector<UserEntry> userList_;
  std::string invitation_;  // the room of the last invitation received
  std::deque<Login> pendingLogins_;
  int pendingJoins_ = 0;
  std::deque<ProfileChange> pendingChanges_;
  std::deque<bool> pendingSaves_;  // changes sent: true for a new password
  std::deque<Login> pendingRegistrations_;
  std::deque<std::string> pendingKickUsers_;  // minutes of address ban, "" for none
  std::deque<Asked> whoisAsked_;
  std::vector<std::pair<std::string, Asked>> infoAsked_;  // room, why
  std::deque<Probe> probes_;
  // After a lost connection: log in again as this name and enter these rooms.
  std::string resumeNickname_;
  std::vector<std::string> resumeRooms_;
  std::string resumeCurrent_;  // the room the user talked in, current again once entered
  int syncsPending_ = 0;
  // Windows: the held lines of each room not current, by room name.
  struct Held {
    std::string Room;
    std::vector<std::string> Lines;
    bool Mention = false;
  };
  bool windows_ = false;
  std::string (*stamp_)() = nullptr;
  std::vector<Held> held_;
  std::string shownRoom_;             // the current room when lines were last shown
  std::string query_;                 // /query: plain lines go to this nickname
  std::vector<std::string> ignored_;  // /ignore: nicknames whose lines are dropped
};

}  // namespace koru::chat
