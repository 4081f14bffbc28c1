// What the console's one-line fields share: the key handling (the characters
// a field lets in are its own, everything else is common), selecting all on
// focus entry, and a paste of their own that every way of pasting (keys,
// context menu, middle button) goes through.
#pragma once

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <string>

namespace koru {

class TFieldEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TFieldEdit(QWidget* owner = nullptr) : QLineEdit(owner) {}

  bool AutoSelect() const { return autoSelect_; }
  void SetAutoSelect(bool on) { autoSelect_ = on; }

  // The context menu, whose "Paste" is this control's paste and whose entries
  // show the keys that work in this field; the caller owns it.
  QMenu* CreateContextMenu();

  // True when the key press does what it means here: it types nothing the
  // field drops.
  bool KeyWorks(const QKeyEvent& event) const;

 public slots:
  virtual void Paste(QClipboard::Mode mode = QClipboard::Clipboard) = 0;

 protected:
  // Whether a typed character may enter the text (Backspace, Enter and Escape
  // are never asked: they always pass).
  virtual bool AcceptsCharacter(char32_t c) const = 0;
  // False while typed characters go to the edit control unfiltered.
  virtual bool FiltersKeys() const { return true; }
  // Types characters that passed the filter.
  virtual void TypeAccepted(QKeyEvent* event) { QLineEdit::keyPressEvent(event); }

  void keyPressEvent(QKeyEvent* event) final;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool AcceptsAll(const std::u32string& typed) const;

  bool autoSelect_ = true;
  // The focus left for a pop-up or another window and comes back to the same place.
  bool returning_ = false;
};

}  // namespace koru
