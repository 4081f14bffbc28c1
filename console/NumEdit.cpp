#include "NumEdit.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace koru {
namespace {

// An empty text counts as all digits.
bool AllDigits(const QString& text) {
  for (const QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

// The decimal digits read as an unsigned 32-bit number (wrapping beyond 32
// bits; the fields' MaxLength of at most 9 digits keeps typed numbers below that).
uint32_t UnsignedValueOf(const QString& digits) {
  uint32_t value = 0;
  for (const QChar c : digits) value = value * 10u + static_cast<uint32_t>(c.unicode() - '0');
  return value;
}

bool IsDigit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

}  // namespace

TNumEdit::TNumEdit(QWidget* owner) : TFieldEdit(owner) {
  setAcceptDrops(false);
  connect(this, &QLineEdit::textChanged, this, &TNumEdit::Change);
  setAlignment(QtAlignmentOf(alignment_));
  setText(QStringLiteral("0"));
  SetValue(0);
}

void TNumEdit::SetValue(uint32_t v) {
  if (v == value_) return;
  value_ = v;
  setText(QString::number(v));
}

void TNumEdit::SetAlignment(TAlignment a) {
  if (a == alignment_) return;
  alignment_ = a;
  setAlignment(QtAlignmentOf(a));
}

// Runs on every change of the text, by typing, pasting or the program.
void TNumEdit::Change() {
  if ((text().isEmpty() && zeroOnEmpty_) || !AllDigits(text())) setText(QStringLiteral("0"));
  zeroOnEmpty_ = true;
  if (!text().isEmpty()) SetValue(UnsignedValueOf(text()));
  emit Changed();
}

bool TNumEdit::AcceptsCharacter(char32_t c) const {
  return IsDigit(c);
}

bool TNumEdit::FiltersKeys() const {
  return !isReadOnly();  // a read-only field is left to the edit control
}

void TNumEdit::TypeAccepted(QKeyEvent* event) {
  const int selectionAt = hasSelectedText() ? selectionStart() : cursorPosition();
  if (selectionAt == 0 && selectedText().size() == text().size()) zeroOnEmpty_ = false;
  if (value_ == 0) {
    zeroOnEmpty_ = false;
    clear();  // the typed digit replaces the lone "0"
  }
  const auto typed = static_cast<qsizetype>(TypedCharacters(*event).size());
  if (maxLength_ > 0 && text().size() - selectedText().size() + typed > maxLength_) {
    event->accept();  // no room left
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TNumEdit::Paste(QClipboard::Mode mode) {
  if (isReadOnly()) return;
  const QString clip = QGuiApplication::clipboard()->text(mode);
  if (clip.isEmpty() || !AllDigits(clip)) return;
  if (maxLength_ <= 0) {
    insert(clip);
    return;
  }
  const qsizetype room = maxLength_ - (text().size() - selectedText().size());
  if (room > 0) insert(clip.left(room));  // as much as fits
}

}  // namespace koru
