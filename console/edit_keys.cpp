#include "edit_keys.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <memory>

namespace koru {

Qt::Alignment QtAlignmentOf(TAlignment alignment) {
  switch (alignment) {
    case taRightJustify:
      return Qt::AlignRight | Qt::AlignVCenter;
    case taCenter:
      return Qt::AlignHCenter | Qt::AlignVCenter;
    case taLeftJustify:
      break;
  }
  return Qt::AlignLeft | Qt::AlignVCenter;
}

std::u32string TypedCharacters(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Backspace:
      return std::u32string(1, kBackspace);
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return std::u32string(1, kEnter);
    case Qt::Key_Escape:
      return std::u32string(1, kEscape);
    default:
      break;
  }
  const Qt::KeyboardModifiers mods = event.modifiers();
  if ((mods & Qt::ControlModifier) && !(mods & (Qt::AltModifier | Qt::MetaModifier)) &&
      event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
    return std::u32string(1, static_cast<char32_t>(event.key() - Qt::Key_A + 1));
  const QList<uint> text = event.text().toUcs4();
  return std::u32string(text.begin(), text.end());
}

bool IsPasteKeyWithoutCharacter(const QKeyEvent& event) {
  return event.matches(QKeySequence::Paste) && TypedCharacters(event).empty();
}

bool IsPasteCharacterKey(const QKeyEvent& event) {
  return event.matches(QKeySequence::Paste) && !TypedCharacters(event).empty();
}

void ShowContextMenu(QLineEdit& edit, QContextMenuEvent* event, const std::function<void()>& paste) {
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  for (QAction* action : menu->actions()) {
    if (action->objectName() != QLatin1String("edit-paste")) continue;
    QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
    QObject::connect(action, &QAction::triggered, &edit, paste);
  }
  menu->exec(event->globalPos());
}

bool IsMiddleButtonPaste(const QMouseEvent& event) {
  return event.button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection();
}

}  // namespace koru
