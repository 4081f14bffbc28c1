// Keystrokes and pastes for the edit control tests, written as a short script
// of tokens separated by blanks. A plain token types its characters; the
// others are:
//   <BS> <DEL> <HOME> <END> <LEFT> <ENTER> <ESC> <SPACE>  single keys
//   <ALL>                  selects the whole text (as the program does)
//   <PASTE:text>           puts text on the clipboard, then Shift+Insert
//   <CTRLV:text>           puts text on the clipboard, then Ctrl+V
//   <CLIP:text>            only puts text on the clipboard
//   <KEY:name>             Ctrl with a letter, e.g. <KEY:C> or <KEY:X>
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStringList>
#include <QtTest/QTest>
#include <memory>
#include <string>

#include "FieldEdit.h"

namespace koru::test {

// Types text of any characters, one key press each (QTest's own typing knows
// only ASCII).
inline void TypeText(QWidget* widget, const QString& text) {
  for (const QChar c : text)
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

inline void RunEditScript(QLineEdit& edit, const std::string& script) {
  const QStringList tokens = QString::fromStdString(script).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  for (const QString& token : tokens) {
    const auto clipOf = [&token](const char* prefix) {
      return token.mid(static_cast<qsizetype>(std::char_traits<char>::length(prefix))).chopped(1);
    };
    if (token == "<BS>")
      QTest::keyClick(&edit, Qt::Key_Backspace);
    else if (token == "<DEL>")
      QTest::keyClick(&edit, Qt::Key_Delete);
    else if (token == "<HOME>")
      QTest::keyClick(&edit, Qt::Key_Home);
    else if (token == "<END>")
      QTest::keyClick(&edit, Qt::Key_End);
    else if (token == "<LEFT>")
      QTest::keyClick(&edit, Qt::Key_Left);
    else if (token == "<ENTER>")
      QTest::keyClick(&edit, Qt::Key_Return);
    else if (token == "<ESC>")
      QTest::keyClick(&edit, Qt::Key_Escape);
    else if (token == "<SPACE>")
      QTest::keyClick(&edit, Qt::Key_Space, Qt::NoModifier);
    else if (token == "<ALL>")
      edit.selectAll();
    else if (token.startsWith("<PASTE:")) {
      QApplication::clipboard()->setText(clipOf("<PASTE:"));
      QTest::keyClick(&edit, Qt::Key_Insert, Qt::ShiftModifier);
    } else if (token.startsWith("<CTRLV:")) {
      QApplication::clipboard()->setText(clipOf("<CTRLV:"));
      QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    } else if (token.startsWith("<CLIP:")) {
      QApplication::clipboard()->setText(clipOf("<CLIP:"));
    } else if (token.startsWith("<KEY:")) {
      const QChar letter = clipOf("<KEY:").at(0).toUpper();
      QTest::keyClick(&edit, static_cast<Qt::Key>(Qt::Key_A + (letter.unicode() - 'A')), Qt::ControlModifier);
    } else {
      QTest::keyClicks(&edit, token);
    }
  }
}

// Every key that a context menu entry shows is one the field lets through
// rather than drops.
inline void ExpectShownKeysWork(TFieldEdit& edit) {
  std::unique_ptr<QMenu> menu(edit.CreateContextMenu());
  for (QAction* action : menu->actions()) {
    const qsizetype tab = action->text().indexOf(QLatin1Char('\t'));
    if (tab < 0) continue;
    const QKeySequence shown =
        QKeySequence::fromString(action->text().mid(tab + 1), QKeySequence::NativeText);
    ASSERT_EQ(shown.count(), 1) << action->text().toStdString();
    const QKeyEvent press(QEvent::KeyPress, shown[0].key(), shown[0].keyboardModifiers());
    EXPECT_TRUE(edit.KeyWorks(press))
        << action->objectName().toStdString() << ": " << action->text().toStdString();
  }
}

}  // namespace koru::test
