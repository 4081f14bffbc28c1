// The terminal client's logic without any input or output: what a typed line
// sends, and how each server message reads as text. Text that the user sees or
// types is UTF-8; the wire carries Windows-1252 bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_protocol.h"

namespace koru::chat {

// What one typed line or one server message leads to.
struct Outcome {
  std::vector<std::string> Requests;  // encoded requests to send, in order
  std::vector<std::string> Lines;     // lines to show, UTF-8, without time stamps
  bool Quit = false;
};

// Words for a result or reason number: "nickname in use" for 5.
std::string ResultWords(uint8_t result);

// Words for a rights letter: "owner" for '2'.
std::string RightsWords(char letter);

// Windows-1252 text as UTF-8 for a terminal, with control bytes replaced so that
// nothing the server sends can move the cursor or change the terminal.
std::string Printable(std::string_view ansi);

// True when a typed line carries a password and must stay out of the history.
bool HoldsPassword(std::string_view line);

class ChatClient {
 public:
  // A line the user typed (UTF-8).
  Outcome Input(std::string_view line);
  // A message the server sent.
  Outcome Receive(const ServerMessage& message);

  // The text before the cursor: the current room and the nickname.
  std::string Prompt() const;

  const std::string& Nickname() const { return nickname_; }
  const std::string& CurrentRoom() const { return currentRoom_; }
  const std::vector<std::string>& JoinedRooms() const { return joinedRooms_; }
  // Members of a joined room in order of entry (empty for an unknown room).
  std::vector<std::string> Members(std::string_view room) const;

  // The help text: one line per command.
  static std::vector<std::string> HelpLines();

 private:
  struct Room {
    std::string Name;
    std::vector<std::string> Members;
  };
  struct ProfileChange {
    std::string OldDigest;
    std::optional<std::string> NewDigest;             // for /passwd
    std::optional<std::vector<std::string>> Profile;  // for /profile with new texts
  };

  Outcome Command(std::string_view name, std::string_view args);
  std::optional<std::string> RoomArgument(std::string_view args, Outcome& out) const;
  Room* FindRoom(std::string_view name);
  const Room* FindRoom(std::string_view name) const;
  void EnterRoom(const std::string& name);
  void DropRoom(std::string_view name);
  void RenameEverywhere(const std::string& from, const std::string& to);
  Outcome RoomEventLines(const RoomEvent& e);

  std::string nickname_;     // empty until logged in (Windows-1252)
  std::string currentRoom_;  // Windows-1252
  std::vector<std::string> joinedRooms_;
  std::vector<Room> rooms_;
  std::vector<RoomDescription> roomList_;
  std::vector<UserEntry> userList_;
  std::deque<std::string> pendingLogins_;  // nicknames asked for, oldest first
  std::deque<ProfileChange> pendingChanges_;
  std::string lastProfileDigest_;
};

}  // namespace koru::chat
