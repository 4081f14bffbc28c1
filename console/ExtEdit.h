// A one-line text field that keeps the characters of a set out of its text,
// or lets only them in.
#pragma once

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>

#include "edit_keys.h"

namespace koru {

enum TStatus {
  stForbidden,  // no character of Chars may appear
  stNormal,     // no filtering
  stRequired,   // only characters of Chars may appear
};

class TExtEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TExtEdit(QWidget* owner = nullptr);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a);

  const QString& Chars() const { return chars_; }
  // A different set (compared case-sensitively) filters the text at once.
  void SetChars(const QString& chars);

  TStatus Status() const { return status_; }
  // A different status filters the text at once.
  void SetStatus(TStatus status);

  bool AutoSelect() const { return autoSelect_; }

  // The context menu, whose "Paste" is this control's paste; the caller owns it.
  QMenu* CreateContextMenu();
  void SetAutoSelect(bool on) { autoSelect_ = on; }

 public slots:
  // The paste: the field then holds exactly the filtered clipboard text,
  // whatever it held before.
  void Paste(QClipboard::Mode mode = QClipboard::Clipboard);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private slots:
  void TextChanged();

 private:
  bool Allowed(char32_t c) const;
  // Sets the text to s without the characters the status keeps out, cut to MaxLength.
  void Filter(const QString& s);

  TAlignment alignment_ = taLeftJustify;
  QString chars_;
  TStatus status_ = stNormal;
  bool autoSelect_ = true;
};

}  // namespace koru
