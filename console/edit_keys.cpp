/*
 * Turns Qt key and mouse events into what the console's edit controls act on, and builds their
 * context menu. TypedCharacters maps a key press to the characters it types, and the two paste
 * tests split every key bound to the platform's Paste into one that types a character and one that
 * types nothing. CreateContextMenu builds the edit menu itself. It labels each entry with the
 * first platform shortcut that the caller's keyWorks test accepts, and it hands "Paste" to the
 * caller's paste function. The middle-button test only asks whether the platform has a selection
 * clipboard.
 */
#include "edit_keys.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>

namespace koru {

// Every result carries vertical centring. taLeftJustify, and any value outside the enum, fall
// through to the left alignment after the switch.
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
  // These three keys are matched by key code first, so they give their fixed characters whatever
  // modifiers are held and whatever text the platform reports for them.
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
  // Combinations that also hold Alt or Meta are left to the key's own text. Only plain Ctrl with a
  // letter is mapped here, for example Ctrl+A gives 1 (Key_A - Key_A + 1).
  if ((mods & Qt::ControlModifier) && !(mods & (Qt::AltModifier | Qt::MetaModifier)) &&
      event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
    return std::u32string(1, static_cast<char32_t>(event.key() - Qt::Key_A + 1));
  // toUcs4 turns surrogate pairs into single code points. A key whose text is empty, such as an
  // arrow, gives an empty string.
  const QList<uint> text = event.text().toUcs4();
  return std::u32string(text.begin(), text.end());
}

bool IsPasteKeyWithoutCharacter(const QKeyEvent& event) {
  // Both tests call TypedCharacters on the same event, so together they sort each Paste-bound key
  // into exactly one of the two cases.
  return event.matches(QKeySequence::Paste) && TypedCharacters(event).empty();
}

bool IsPasteCharacterKey(const QKeyEvent& event) {
  return event.matches(QKeySequence::Paste) && !TypedCharacters(event).empty();
}

namespace {

// The keys of a standard action as this platform binds them, those of
// keyboards that few people have (F13 and beyond) left out.
QList<QKeyCombination> KeysOf(QKeySequence::StandardKey key) {
  QList<QKeyCombination> keys;
  for (const QKeySequence& sequence : QKeySequence::keyBindings(key)) {
    // A QKeyEvent carries one key combination, so bindings made of several chords in a row can't
    // be tested and are skipped.
    if (sequence.count() != 1) continue;
    const QKeyCombination combination = sequence[0];
    if (combination.key() >= Qt::Key_F13 && combination.key() <= Qt::Key_F35) continue;
    keys.append(combination);
  }
  return keys;
}

QString ShortcutText(QKeySequence::StandardKey key, const std::function<bool(const QKeyEvent&)>& keyWorks) {
  for (const QKeyCombination combination : KeysOf(key)) {
    // A made-up press of the binding lets keyWorks judge it the same way it judges real typing.
    // The first binding it accepts is shown in the platform's native spelling.
    const QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
    if (keyWorks(press)) return QKeySequence(combination).toString(QKeySequence::NativeText);
  }
  // An empty result leaves the entry without a shortcut column. This happens when no binding is
  // accepted, and for QKeySequence::UnknownKey, which has no bindings.
  return QString();
}

}  // namespace

QMenu* CreateContextMenu(QLineEdit& edit, const std::function<void()>& paste,
                         const std::function<bool(const QKeyEvent&)>& keyWorks) {
  // Built here rather than taken from QLineEdit, whose "Paste" can't be told
  // apart reliably and would bypass the control's own paste.
  auto* menu = new QMenu(&edit);
  // The enable states are read once here, so the menu shows the edit's state at the moment it is
  // built.
  menu->setObjectName(QStringLiteral("EditMenu"));
  const bool writable = !edit.isReadOnly();
  const bool selected = edit.hasSelectedText();
  // Cut and Copy need Normal echo mode, so text in a password-style field can't be taken out
  // through the menu.
  const bool visible = edit.echoMode() == QLineEdit::Normal;
  const auto add = [&](const char* name, const QString& caption, QKeySequence::StandardKey key, bool enabled,
                       const std::function<void()>& act) {
    const QString shortcut = ShortcutText(key, keyWorks);
    // QMenu shows the text after the tab character as the shortcut column.
    QAction* action = menu->addAction(shortcut.isEmpty() ? caption : caption + QLatin1Char('\t') + shortcut);
    action->setObjectName(QString::fromLatin1(name));
    action->setEnabled(enabled);
    // With &edit as the context object, each connection ends when the edit is destroyed, so the
    // lambdas that capture the edit never run on a destroyed control.
    QObject::connect(action, &QAction::triggered, &edit, act);
  };
  add("edit-undo", QLineEdit::tr("&Undo"), QKeySequence::Undo, writable && edit.isUndoAvailable(),
      [&edit] { edit.undo(); });
  add("edit-redo", QLineEdit::tr("&Redo"), QKeySequence::Redo, writable && edit.isRedoAvailable(),
      [&edit] { edit.redo(); });
  menu->addSeparator();
  add("edit-cut", QLineEdit::tr("Cu&t"), QKeySequence::Cut, writable && selected && visible,
      [&edit] { edit.cut(); });
  add("edit-copy", QLineEdit::tr("&Copy"), QKeySequence::Copy, selected && visible, [&edit] { edit.copy(); });
  // Paste goes through the caller's function rather than QLineEdit::paste, so a menu paste takes
  // the same path as a key paste.
  add("edit-paste", QLineEdit::tr("&Paste"), QKeySequence::Paste,
      writable && !QGuiApplication::clipboard()->text().isEmpty(), paste);
  add("edit-delete", QLineEdit::tr("Delete"), QKeySequence::UnknownKey, writable && selected,
      [&edit] { edit.del(); });
  menu->addSeparator();
  add("select-all", QLineEdit::tr("Select All"), QKeySequence::SelectAll, !edit.text().isEmpty(),
      [&edit] { edit.selectAll(); });
  return menu;
}

bool IsMiddleButtonPaste(const QMouseEvent& event) {
  // Only platforms with a selection clipboard count a middle-button release as a paste. Elsewhere
  // the button does nothing special.
  return event.button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection();
}

}  // namespace koru
