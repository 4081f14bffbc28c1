#include "FieldEdit.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <memory>

#include "edit_keys.h"

namespace koru {

QMenu* TFieldEdit::CreateContextMenu() {
  return koru::CreateContextMenu(
      *this, [this] { Paste(); }, [this](const QKeyEvent& key) { return KeyWorks(key); });
}

namespace {

// Backspace, Enter and Escape pass every filter.
bool IsEditingKey(const std::u32string& typed) {
  return typed.size() == 1 && (typed[0] == kBackspace || typed[0] == kEnter || typed[0] == kEscape);
}

}  // namespace

bool TFieldEdit::AcceptsAll(const std::u32string& typed) const {
  for (const char32_t c : typed)
    if (!AcceptsCharacter(c)) return false;
  return true;
}

bool TFieldEdit::KeyWorks(const QKeyEvent& event) const {
  const std::u32string typed = TypedCharacters(event);
  return typed.empty() || !FiltersKeys() || IsEditingKey(typed) || AcceptsAll(typed);
}

void TFieldEdit::keyPressEvent(QKeyEvent* event) {
  const std::u32string typed = TypedCharacters(*event);
  if (typed.empty()) {
    // Keys that type nothing are the edit control's, but for the paste.
    if (IsPasteKeyWithoutCharacter(*event)) {
      Paste();
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
    return;
  }
  if (!FiltersKeys() || IsEditingKey(typed)) {
    // Enter and Escape type nothing into a one-line field and go on to the
    // dialog's default and cancel buttons.
    QLineEdit::keyPressEvent(event);
    return;
  }
  if (!AcceptsAll(typed)) {
    event->accept();  // dropped
    return;
  }
  if (IsPasteCharacterKey(*event)) {
    Paste();
    event->accept();
    return;
  }
  TypeAccepted(event);
}

void TFieldEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // Entering the field selects it all; coming back to it from its own
  // context menu or from another window keeps the caret where it was, so that
  // a paste from the menu lands there.
  if (autoSelect_ && !returning_) selectAll();
  returning_ = false;
}

void TFieldEdit::focusOutEvent(QFocusEvent* event) {
  returning_ = event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason;
  QLineEdit::focusOutEvent(event);
}

void TFieldEdit::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu(CreateContextMenu());
  menu->exec(event->globalPos());
}

void TFieldEdit::mouseReleaseEvent(QMouseEvent* event) {
  if (IsMiddleButtonPaste(*event)) {
    Paste(QClipboard::Selection);
    event->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

}  // namespace koru
