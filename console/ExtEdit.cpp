#include "ExtEdit.h"

#include <QGuiApplication>

namespace koru {

TExtEdit::TExtEdit(QWidget* owner) : TFieldEdit(owner) {
  setAcceptDrops(false);
  setAlignment(QtAlignmentOf(alignment_));
  // Qt reports every change of the text here, also the ones by the program;
  // the filter is idempotent, so the changes typed through the key filter
  // come out as they are.
  connect(this, &QLineEdit::textChanged, this, &TExtEdit::TextChanged);
}

void TExtEdit::SetAlignment(TAlignment a) {
  if (a == alignment_) return;
  alignment_ = a;
  setAlignment(QtAlignmentOf(a));
}

void TExtEdit::SetChars(const QString& chars) {
  if (chars == chars_) return;
  chars_ = chars;
  Filter(text());
}

void TExtEdit::SetStatus(TStatus status) {
  if (status == status_) return;
  status_ = status;
  Filter(text());
}

bool TExtEdit::Allowed(char32_t c) const {
  if (status_ == stNormal) return true;
  const bool listed = chars_.toUcs4().contains(static_cast<uint>(c));
  return status_ == stRequired ? listed : !listed;
}

void TExtEdit::Filter(const QString& s) {
  QList<uint> kept;
  for (const uint c : s.toUcs4())
    if (Allowed(c)) kept.append(c);
  if (maxLength() > 0 && kept.size() > maxLength()) kept.resize(maxLength());
  const QString result = QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
  if (result != text()) setText(result);
}

void TExtEdit::TextChanged() {
  Filter(text());
}

bool TExtEdit::AcceptsCharacter(char32_t c) const {
  return Allowed(c);
}

void TExtEdit::Paste(QClipboard::Mode mode) {
  if (isReadOnly()) return;
  const QString clip = QGuiApplication::clipboard()->text(mode);
  insert(clip);
  Filter(clip);
}

}  // namespace koru
