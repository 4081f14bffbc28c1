// Colours of user and room names and the highlight of lines that mention the
// user, as terminal escape sequences; nothing at all when colour is off.
#pragma once

#include <string>
#include <string_view>

namespace koru::chat {

enum class ColourDepth { None, Basic, Palette256, TrueColour };

// The colours a terminal can show: none when the output is no terminal, when
// NO_COLOR is set (to anything but the empty text) or TERM is "dumb" or unset;
// 24-bit when COLORTERM says so; 256 when TERM names them; else the basic eight.
ColourDepth DetectColourDepth(bool outputIsTerminal, const char* noColour, const char* term,
                              const char* colourTerm);

class TerminalStyle {
 public:
  TerminalStyle() = default;
  explicit TerminalStyle(ColourDepth depth) : depth_(depth) {}

  bool HasColour() const { return depth_ != ColourDepth::None; }

  // The text in the colour of six hexadecimal digits. Colours too dark or too
  // light to read on one of the usual backgrounds (black is every new user's
  // colour, white a new room's) and texts that are no colour stay plain.
  std::string Coloured(std::string_view text, std::string_view rrggbb) const;

  // A whole line made to stand out (bold, reversed).
  std::string Highlighted(std::string_view line) const;

 private:
  ColourDepth depth_ = ColourDepth::None;
};

}  // namespace koru::chat
