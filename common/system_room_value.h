// The value of a "System rooms" entry of koru3srv.ini: a colour of six
// hexadecimal digits (red, green, blue), a comma and the room's topic.
#pragma once

#include <string>
#include <string_view>

namespace koru {

struct SystemRoomValue {
  // The six characters before a first comma that is the value's 7th character
  // (or the whole value when it is six characters without a comma), as written
  // and not tested; empty for any other value.
  std::string Colour;
  // Everything after the first comma (further commas belong to it); empty
  // without a comma.
  std::string Topic;
};

SystemRoomValue ParseSystemRoomValue(std::string_view value);

// The value as the console writes it: colour, comma, topic; the comma always.
std::string SystemRoomValueText(std::string_view colour, std::string_view topic);

}  // namespace koru
