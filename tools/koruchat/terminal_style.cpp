#include "terminal_style.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace koru::chat {
namespace {

constexpr std::string_view kReset = "\033[0m";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseColour(std::string_view hex, std::array<int, 3>& rgb) {
  if (hex.size() != 6) return false;
  for (int i = 0; i < 3; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    rgb[i] = hi * 16 + lo;
  }
  return true;
}

// The nearest step of the 6x6x6 cube of a 256-colour terminal.
int CubeStep(int v) {
  return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40;
}

}  // namespace

ColourDepth DetectColourDepth(bool outputIsTerminal, const char* noColour, const char* term,
                              const char* colourTerm) {
  if (!outputIsTerminal || (noColour && *noColour)) return ColourDepth::None;
  if (!term || !*term || std::strcmp(term, "dumb") == 0) return ColourDepth::None;
  if (colourTerm && (std::strcmp(colourTerm, "truecolor") == 0 || std::strcmp(colourTerm, "24bit") == 0))
    return ColourDepth::TrueColour;
  if (std::strstr(term, "256")) return ColourDepth::Palette256;
  return ColourDepth::Basic;
}

std::string TerminalStyle::Coloured(std::string_view text, std::string_view rrggbb) const {
  std::array<int, 3> rgb{};
  if (depth_ == ColourDepth::None || !ParseColour(rrggbb, rgb)) return std::string(text);
  // Perceived brightness: near black vanishes on a dark background and near
  // white (a room's usual colour) on a light one.
  const int brightness = rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114;
  if (brightness < 60 * 1000 || brightness > 235 * 1000) return std::string(text);
  std::string sgr;
  switch (depth_) {
    case ColourDepth::TrueColour:
      sgr = "38;2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" + std::to_string(rgb[2]);
      break;
    case ColourDepth::Palette256:
      sgr = "38;5;" + std::to_string(16 + 36 * CubeStep(rgb[0]) + 6 * CubeStep(rgb[1]) + CubeStep(rgb[2]));
      break;
    default: {
      // The basic colour whose channels are the ones above half, bright.
      const int index = (rgb[0] > 127 ? 1 : 0) | (rgb[1] > 127 ? 2 : 0) | (rgb[2] > 127 ? 4 : 0);
      sgr = std::to_string(90 + (index == 0 ? 7 : index));
      break;
    }
  }
  return "\033[" + sgr + "m" + std::string(text) + std::string(kReset);
}

std::string TerminalStyle::Highlighted(std::string_view line) const {
  if (depth_ == ColourDepth::None) return std::string(line);
  // Colours inside the line end with a full reset: bring the highlight back after each.
  std::string out = "\033[1;7m";
  std::size_t from = 0;
  for (std::size_t at; (at = line.find(kReset, from)) != std::string_view::npos; from = at + kReset.size()) {
    out.append(line.substr(from, at + kReset.size() - from));
    out += "\033[1;7m";
  }
  out.append(line.substr(from));
  out += kReset;
  return out;
}

}  // namespace koru::chat
