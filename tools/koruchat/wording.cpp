/*
 * Turns server result numbers and rights letters into words, and provides the client's small text
 * helpers: counts with plural nouns, Windows-1252 text made printable as UTF-8, blank trimming and
 * word splitting, one-allocation joining, and a check on typed lines. NextWord builds on Trim, and
 * HoldsPassword builds on NextWord.
 */
#include "wording.h"

#include <cctype>

#include "ansi_text.h"
#include "wire.h"

namespace koru::chat {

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
      return "your address is banned from the server for a while";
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
      // Any other number is still shown, for example 200 gives "refused (200)".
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
      // An unknown letter is kept as it came, for example '9' gives "rights 9".
      return std::string("rights ") + letter;
  }
}

std::string Count(std::size_t n, std::string_view singular, std::string_view plural) {
  // Only exactly one takes the singular, so zero reads "0 rooms".
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

std::string Printable(std::string_view ansi) {
  std::string clean(ansi);
  for (char& c : clean) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes, and the five bytes that would become C1 controls.
    if (b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) c = '?';
  }
  // The bytes are replaced before conversion, so the check sees single-byte Windows-1252 values,
  // and each replaced byte comes out as one '?'.
  return AnsiToUtf8(clean);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view NextWord(std::string_view& s) {
  s = Trim(s);
  const std::size_t end = s.find(' ');
  std::string_view word = s.substr(0, end);
  // With "  /nick  bob pw" the word is "/nick" and s becomes "bob pw". A text of only blanks gives
  // an empty word and leaves s empty.
  s = end == std::string_view::npos ? std::string_view() : Trim(s.substr(end + 1));
  return word;
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  // The total size is summed first so the single reserve covers every part.
  for (const auto part : parts) size += part.size();
  std::string joined;
  joined.reserve(size);
  for (const auto part : parts) joined.append(part);
  return joined;
}

bool HoldsPassword(std::string_view line) {
  std::string_view rest = line;
  std::string word(NextWord(rest));
  // Lowered so "/NICK" or "/Register" match too.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "/nick") {
    // Skips the nickname: "/nick bob pw" leaves "pw" and counts, while "/nick bob" alone does not.
    NextWord(rest);
    return !rest.empty();
  }
  return word == "/register" || word == "/profile" || word == "/passwd" || word == "/unregister";
}

}  // namespace koru::chat
