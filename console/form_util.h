// Small pieces the console's windows share.
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <QTreeWidget>
#include <QWidget>

namespace koru {

inline const QString kApplicationTitle = QStringLiteral("Local KORU Management Console");

// The font of the console's windows: the desktop's font, semi-condensed, at
// the largest size up to 8 points at which the widest label of the main
// window fits beside its field in the fixed layout.
QFont ConsoleFont();

// Moves a top-level window to the middle of the screen it is on.
void CentreOnScreen(QWidget& window);

// Creates a child control with its object name and place (x, y, width, height).
template <class Control, class... Args>
Control* Place(QWidget* parent, const char* name, int x, int y, int width, int height, Args&&... args) {
  auto* control = new Control(std::forward<Args>(args)..., parent);
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(x, y, width, height);
  return control;
}

// Keeps the last column of a list as wide as the room the other columns leave
// in the list's visible area (at least as wide as its header caption), so the
// columns never need a horizontal scroll bar, with or without a vertical one.
void FitLastColumn(QTreeWidget& list);

// A label whose text is its caption, placed at (x, y) in its natural size.
QLabel* PlaceLabel(QWidget* parent, const char* name, const QString& caption, int x, int y,
                   QWidget* buddy = nullptr);

}  // namespace koru
