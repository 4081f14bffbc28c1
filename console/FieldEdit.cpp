#include "FieldEdit.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QMouseEvent>
#include <memory>

#include "edit_keys.h"

namespace koru {

QMenu* TFieldEdit::CreateContextMenu() {
  return koru::CreateContextMenu(*this, [this] { Paste(); });
}

void TFieldEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (autoSelect_) selectAll();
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
