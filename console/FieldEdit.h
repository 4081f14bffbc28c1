// What the console's one-line fields share: selecting all on focus, and a
// paste of their own that every way of pasting (keys, context menu, middle
// button) goes through.
#pragma once

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>

namespace koru {

class TFieldEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TFieldEdit(QWidget* owner = nullptr) : QLineEdit(owner) {}

  bool AutoSelect() const { return autoSelect_; }
  void SetAutoSelect(bool on) { autoSelect_ = on; }

  // The context menu, whose "Paste" is this control's paste; the caller owns it.
  QMenu* CreateContextMenu();

 public slots:
  virtual void Paste(QClipboard::Mode mode = QClipboard::Clipboard) = 0;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool autoSelect_ = true;
};

}  // namespace koru
