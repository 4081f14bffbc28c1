/*
 * Builds and parses the client side of the chat protocol. Requests and server messages are header
 * bytes followed by text and closed by kMessageEnd, and FrameSplitter cuts the incoming byte
 * stream back into such messages. A caller appends received bytes, drains Next until it returns
 * nothing, and hands each piece to DecodeServerMessage, then by code to DecodeRoomEvent or
 * DecodePersonalNotice. SplitFields and SplitItems cut the texts inside messages, and list records
 * become RoomDescription or UserEntry values; the nickname and colour checks stand apart.
 */
#include "chat_protocol.h"

#include <cstring>

#include "profile_file.h"

namespace koru::chat {

std::string EncodeRequest(uint8_t code, uint8_t sub, std::string_view text) {
  std::string out;
  // The reserve covers two header bytes plus the terminator, so the string allocates once.
  out.reserve(text.size() + 3);
  out.push_back(static_cast<char>(code));
  out.push_back(static_cast<char>(sub));
  out.append(text);
  out.push_back(kMessageEnd);
  return out;
}

std::string EncodeServerMessage(uint8_t code, uint8_t sub, uint8_t result, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  out.push_back(static_cast<char>(code));
  out.push_back(static_cast<char>(sub));
  out.push_back(static_cast<char>(result));
  out.append(text);
  out.push_back(kMessageEnd);
  return out;
}

std::optional<ServerMessage> DecodeServerMessage(std::string_view message) {
  // A message of exactly three bytes is accepted with an empty Text; the text itself is not
  // checked here.
  if (message.size() < 3) return std::nullopt;
  ServerMessage m;
  m.Code = static_cast<uint8_t>(message[0]);
  m.Sub = static_cast<uint8_t>(message[1]);
  m.Result = static_cast<uint8_t>(message[2]);
  m.Text.assign(message.substr(3));
  return m;
}

bool FrameSplitter::Append(std::string_view bytes) {
  if (overflowed_) return false;
  // Drop what has been handed out before the buffer grows again.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  // Only the tail after the last terminator counts against the bound.
  const std::size_t last = buffer_.rfind(kMessageEnd);
  const std::size_t tailStart = last == std::string::npos ? start_ : last + 1;
  if (buffer_.size() - tailStart > maxPending_) overflowed_ = true;
  return !overflowed_;
}

std::optional<std::string> FrameSplitter::Next() {
  // Searching from start_ skips bytes already handed out; two terminators in a row yield an empty
  // message.
  const std::size_t end = buffer_.find(kMessageEnd, start_);
  if (end == std::string::npos) return std::nullopt;
  std::string message = buffer_.substr(start_, end - start_);
  start_ = end + 1;
  // Resetting when the buffer drains exactly keeps it from growing across messages.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return message;
}

std::vector<std::string> SplitFields(std::string_view text, std::size_t minimum, std::size_t maximum) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    const std::size_t sep = text.find(kFieldSeparator);
    // maximum 0 means no limit. With maximum 3 and text a|b|c|d (| for the separator) the fields
    // are a, b and c|d. A trailing separator adds no empty field, because the loop stops on empty
    // text.
    if (sep == std::string_view::npos || (maximum > 0 && fields.size() + 1 >= maximum)) {
      fields.emplace_back(text);
      break;
    }
    fields.emplace_back(text.substr(0, sep));
    text.remove_prefix(sep + 1);
  }
  while (fields.size() < minimum) fields.emplace_back();
  return fields;
}

std::string JoinFields(const std::vector<std::string_view>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(kFieldSeparator);
    out.append(fields[i]);
  }
  return out;
}

std::vector<std::string> SplitItems(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    // As in SplitFields, a final kItemEnd adds no empty item.
    const std::size_t end = text.find(kItemEnd);
    if (end == std::string_view::npos) {
      items.emplace_back(text);
      break;
    }
    items.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return items;
}

std::optional<RoomEvent> DecodeRoomEvent(const ServerMessage& message) {
  if (message.Code != MsgRoomEvent || message.Text.empty()) return std::nullopt;
  RoomEvent e;
  e.Event = message.Sub;
  e.EventSub = static_cast<uint8_t>(message.Text[0]);
  // minimum and maximum 4 guarantee f[0] to f[3] exist; missing fields become empty strings and
  // the text field keeps any further separators.
  std::vector<std::string> f = SplitFields(std::string_view(message.Text).substr(1), 4, 4);
  e.Room = std::move(f[0]);
  e.Actor = std::move(f[1]);
  e.ActorColour = std::move(f[2]);
  e.Text = std::move(f[3]);
  return e;
}

std::optional<PersonalNotice> DecodePersonalNotice(const ServerMessage& message) {
  // The text must start with a zero byte, which is skipped before the fields.
  if (message.Code != MsgPersonal || message.Text.empty() || message.Text[0] != '\0') return std::nullopt;
  PersonalNotice n;
  n.Kind = message.Sub;
  std::vector<std::string> f = SplitFields(std::string_view(message.Text).substr(1), 3, 3);
  n.Sender = std::move(f[0]);
  n.SenderColour = std::move(f[1]);
  n.Text = std::move(f[2]);
  return n;
}

std::optional<RoomDescription> DecodeRoomDescription(std::string_view record) {
  // minimum 0 leaves short records short, so they are refused instead of padded; extra separators
  // land in the eighth field, which then fails the "1" test.
  std::vector<std::string> f = SplitFields(record, 0, 8);
  if (f.size() != 8) return std::nullopt;
  RoomDescription d;
  d.Name = f[0];
  d.Topic = f[1];
  d.Colour = f[2];
  // A count that ParseNumber can't read becomes 0.
  d.Members = ParseNumber(f[3]).value_or(0);
  d.MemberLimit = ParseNumber(f[4]).value_or(0);
  d.System = f[5] == "1";
  d.Closed = f[6] == "1";
  d.Hidden = f[7] == "1";
  return d;
}

std::optional<UserEntry> DecodeUserEntry(std::string_view text) {
  std::vector<std::string> f = SplitFields(text, 0, 3);
  if (f.size() != 3 || f[0].empty()) return std::nullopt;
  UserEntry u;
  u.Nickname = f[0];
  u.Colour = f[1];
  // An empty letter field becomes '0', the struct default; of a longer field only the first byte
  // is kept.
  u.Letter = f[2].empty() ? '0' : f[2][0];
  return u;
}

bool IsValidNickname(std::string_view nickname) {
  if (nickname.empty() || nickname.size() > 20) return false;
  for (char c : nickname) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes are compared unsigned, so 128 to 255 pass except 160, while space and control bytes
    // fail.
    if (b < 33 || b == 160) return false;
  }
  return true;
}

bool IsColourText(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace koru::chat
