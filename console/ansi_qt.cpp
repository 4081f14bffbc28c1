/*
 * Converts between Windows-1252 bytes and QString by way of UTF-8 and the ansi_text helpers. It
 * also checks whether an edited text can be written back to the files.
 */
#include "ansi_qt.h"

#include "ansi_text.h"

namespace koru {

QString FromAnsi(std::string_view bytes) {
  const std::string utf8 = AnsiToUtf8(bytes);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::optional<std::string> ToAnsi(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Utf8ToAnsi(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

std::string AnsiOf(const QString& text) {
  std::string bytes;
  for (const char32_t codePoint : text.toUcs4())
    bytes += static_cast<char>(AnsiByteOf(codePoint).value_or('?'));
  return bytes;
}

bool IsStorableText(const QString& text) {
  for (const char32_t codePoint : text.toUcs4())
    if (codePoint == 0 || codePoint == '\r' || codePoint == '\n' || !AnsiByteOf(codePoint)) return false;
  return true;
}

QValidator::State AnsiTextValidator::validate(QString& input, int&) const {
  return IsStorableText(input) ? Acceptable : Invalid;
}

}  // namespace koru
