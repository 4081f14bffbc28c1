// The chat protocol as a client sees it: framing of the byte stream at 0x1F,
// requests out, server messages in, and the field layouts inside their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace koru::chat {

// One message from the server: code, sub code, result and text (no 0x1F).
struct ServerMessage {
  uint8_t Code = 0;
  uint8_t Sub = 0;
  uint8_t Result = 0;
  std::string Text;
};

// A request on the wire: code, sub code, text and the terminating 0x1F.
std::string EncodeRequest(uint8_t code, uint8_t sub, std::string_view text);

// A server message as the server sends it, with the 0x1F (for tests and fakes).
std::string EncodeServerMessage(uint8_t code, uint8_t sub, uint8_t result, std::string_view text);

// A message cut from the stream (without its 0x1F); nothing when it is shorter
// than the three header bytes.
std::optional<ServerMessage> DecodeServerMessage(std::string_view message);

// Cuts a byte stream into messages at 0x1F. Bytes after the last 0x1F wait for
// the next chunk. An unfinished message longer than the bound is an error (the
// stream is broken or hostile) and the splitter refuses further input.
class FrameSplitter {
 public:
  explicit FrameSplitter(std::size_t maxPending = 1 << 20) : maxPending_(maxPending) {}

  // Adds received bytes; false when the unfinished message outgrew the bound.
  bool Append(std::string_view bytes);
  // The next complete message, oldest first.
  std::optional<std::string> Next();
  std::size_t PendingBytes() const { return buffer_.size() - start_; }
  bool Overflowed() const { return overflowed_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t maxPending_;
  bool overflowed_ = false;
};

// The fields of a text separated by 0x01: at most `maximum` fields (the last one
// keeps any further separators), padded with empty fields to `minimum`.
std::vector<std::string> SplitFields(std::string_view text, std::size_t minimum, std::size_t maximum);

// Fields joined with 0x01 between them.
std::string JoinFields(const std::vector<std::string_view>& fields);

// The items of a server list, each ended by 0x02; a last item without its 0x02
// is still taken.
std::vector<std::string> SplitItems(std::string_view text);

// A room event (code 14): the event code is the message's sub code, the event
// sub code is the first byte of the text.
struct RoomEvent {
  uint8_t Event = 0;
  uint8_t EventSub = 0;
  std::string Room;
  std::string Actor;
  std::string ActorColour;
  std::string Text;
};
std::optional<RoomEvent> DecodeRoomEvent(const ServerMessage& message);

// A personal notice (code 5): kind in the sub code, then 0x00, sender, colour, text.
struct PersonalNotice {
  uint8_t Kind = 0;
  std::string Sender;
  std::string SenderColour;
  std::string Text;
};
std::optional<PersonalNotice> DecodePersonalNotice(const ServerMessage& message);

// The eight fields of a room description record.
struct RoomDescription {
  std::string Name;
  std::string Topic;
  std::string Colour;
  int Members = 0;
  int MemberLimit = 0;
  bool System = false;
  bool Closed = false;
  bool Hidden = false;
};
std::optional<RoomDescription> DecodeRoomDescription(std::string_view record);

// One entry of the user list: nickname, colour, display rights letter.
struct UserEntry {
  std::string Nickname;
  std::string Colour;
  char Letter = '0';
};
std::optional<UserEntry> DecodeUserEntry(std::string_view text);

// Nickname rules of the server: 1 to 20 bytes, each in 33..255 except 160.
bool IsValidNickname(std::string_view nickname);

// Six hexadecimal digits, either letter case.
bool IsColourText(std::string_view text);

}  // namespace koru::chat
