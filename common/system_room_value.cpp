/*
 * Splits a system-room value at its first comma and builds one back. The colour is kept only when
 * exactly six characters come before the comma or make up the whole value.
 */
#include "system_room_value.h"

namespace koru {

SystemRoomValue ParseSystemRoomValue(std::string_view value) {
  constexpr std::size_t kColourLength = 6;
  const std::size_t comma = value.find(',');
  const std::size_t colourEnd = comma == std::string_view::npos ? value.size() : comma;
  SystemRoomValue parsed;
  // "FF0000,Lobby" gives colour "FF0000" and topic "Lobby". "F00,Lobby" gives no colour and topic
  // "Lobby".
  if (colourEnd == kColourLength) parsed.Colour = value.substr(0, kColourLength);
  if (comma != std::string_view::npos) parsed.Topic = value.substr(comma + 1);
  return parsed;
}

std::string SystemRoomValueText(std::string_view colour, std::string_view topic) {
  std::string text;
  text.reserve(colour.size() + 1 + topic.size());
  text.append(colour).append(",").append(topic);
  return text;
}

}  // namespace koru
