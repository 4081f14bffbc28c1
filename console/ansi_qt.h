// The files of the chat system hold Windows-1252 bytes; the console shows and
// edits them as Unicode and writes back the same bytes.
#pragma once

#include <QString>
#include <QValidator>
#include <optional>
#include <string>
#include <string_view>

namespace koru {

QString FromAnsi(std::string_view bytes);

// The Windows-1252 bytes of a text, or nothing when a character has no byte there.
std::optional<std::string> ToAnsi(const QString& text);

// Bytes of a text that is known to be representable (came from the files or
// through an AnsiTextValidator); a character without a byte becomes "?".
std::string AnsiOf(const QString& text);

// True when every character of the text has a Windows-1252 byte and none is a
// line break or a zero (either would end the value early in the file).
bool IsStorableText(const QString& text);

// Refuses every edit that would put a character into the field that can't be
// stored (IsStorableText): such keys and pastes do nothing.
class AnsiTextValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

}  // namespace koru
