/*
 * Shared helpers for the console's fixed-layout windows: the window font, centring, placing
 * labels, and keeping a list's last column filling its visible width. The column fitter is a child
 * QObject of its list. It watches the list's viewport for resize events and widens or narrows the
 * last column each time, so it lives as long as the list and needs no other owner.
 */
#include "form_util.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <algorithm>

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
  // frameGeometry includes the title bar and borders, so the whole window is centred, not just its
  // client area.
  QRect frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

namespace {

class LastColumnFitter : public QObject {
 public:
  explicit LastColumnFitter(QTreeWidget& list) : QObject(&list), list_(list), viewport_(list.viewport()) {}

  void Fit() {
    const int last = list_.columnCount() - 1;
    if (last < 0) return;
    int others = 0;
    for (int i = 0; i < last; ++i) others += list_.columnWidth(i);
    const int caption = list_.fontMetrics().horizontalAdvance(list_.headerItem()->text(last)) +
                        2 * list_.style()->pixelMetric(QStyle::PM_HeaderMargin);
    // The caption width is the floor. For example, if the viewport is 239 pixels wide and the
    // other columns use 80 and 100, the last column gets 59 pixels unless its caption needs more.
    list_.setColumnWidth(last, std::max(caption, list_.viewport()->width() - others));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == viewport_ && event->type() == QEvent::Resize) Fit();
    // Returning false lets the resize go on to the viewport as usual. The filter only watches.
    return false;
  }

 private:
  QTreeWidget& list_;
  const QObject* viewport_;  // compared only: events come while the list is taken down too
};

}  // namespace

void FitLastColumn(QTreeWidget& list) {
  auto* fitter = new LastColumnFitter(list);
  // Turning off the header's own stretching leaves Fit as the only thing that sizes the last
  // section.
  list.header()->setStretchLastSection(false);
  list.viewport()->installEventFilter(fitter);
  // The first fit is done at once for the current size, because no resize may come before the list
  // is shown.
  fitter->Fit();
}

QLabel* PlaceLabel(QWidget* parent, const char* name, const QString& caption, int x, int y, QWidget* buddy) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(x, y);
  // adjustSize gives the label the natural size of its caption. The buddy lets the caption's
  // mnemonic move focus to its field.
  label->adjustSize();
  if (buddy) label->setBuddy(buddy);
  return label;
}

}  // namespace koru
