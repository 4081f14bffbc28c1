// What the console's own edit controls share: the characters a key press
// types, and the routing of every paste (keys, context menu, middle button)
// through the control's own paste handling.
#pragma once

#include <QClipboard>
#include <functional>
#include <string>

class QKeyEvent;
class QLineEdit;
class QMenu;
class QMouseEvent;

namespace koru {

// Horizontal placement of an edit control's text.
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

Qt::Alignment QtAlignmentOf(TAlignment alignment);

// The characters a key press types, as an edit control receives typing:
// Backspace 8, Enter 13, Escape 27, Ctrl with a letter the control character
// of that letter (Ctrl+V is 22), otherwise the key's text. Keys that type
// nothing (arrows, Delete, Home, Shift+Insert ...) give an empty text.
std::u32string TypedCharacters(const QKeyEvent& event);

constexpr char32_t kBackspace = 8, kEnter = 13, kEscape = 27;

// Shift+Insert: the paste key that types no character.
bool IsPasteKeyWithoutCharacter(const QKeyEvent& event);
// The key that types the paste shortcut's character (Ctrl+V).
bool IsPasteCharacterKey(const QKeyEvent& event);

// The edit's standard context menu with its "Paste" routed to paste. Each
// entry shows the first of its platform keys that keyWorks accepts (keys the
// field would drop are not offered), or none. The caller owns the menu.
QMenu* CreateContextMenu(QLineEdit& edit, const std::function<void()>& paste,
                         const std::function<bool(const QKeyEvent&)>& keyWorks);

// True when the release is the middle-button paste of the selection clipboard.
bool IsMiddleButtonPaste(const QMouseEvent& event);

}  // namespace koru
