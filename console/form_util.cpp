#include "form_util.h"

#include <QApplication>
#include <QFontMetrics>
#include <QScreen>

namespace koru {

QFont ConsoleFont() {
  QFont font = QApplication::font();
  font.setStretch(QFont::SemiCondensed);
  // "Maximum number of users:" has 124 pixels before its 113 pixels wide field.
  for (double size = 8.0; size > 6.0; size -= 0.5) {
    font.setPointSizeF(size);
    if (QFontMetrics(font).horizontalAdvance(QStringLiteral("Maximum number of users:")) <= 124) break;
  }
  return font;
}

void CentreOnScreen(QWidget& window) {
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

QLabel* PlaceLabel(QWidget* parent, const char* name, const QString& caption, int x, int y, QWidget* buddy) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(x, y);
  label->adjustSize();
  if (buddy) label->setBuddy(buddy);
  return label;
}

}  // namespace koru
