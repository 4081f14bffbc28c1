// A one-line text field that keeps the characters of a set out of its text,
// or lets only them in.
#pragma once

#include <QClipboard>

#include "FieldEdit.h"
#include "edit_keys.h"

namespace koru {

enum TStatus {
  stForbidden,  // no character of Chars may appear
  stNormal,     // no filtering
  stRequired,   // only characters of Chars may appear
};

class TExtEdit : public TFieldEdit {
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

 public slots:
  // The paste: the field then holds exactly the filtered clipboard text,
  // whatever it held before.
  void Paste(QClipboard::Mode mode = QClipboard::Clipboard) override;

 protected:
  bool AcceptsCharacter(char32_t c) const override;

 private slots:
  void TextChanged();

 private:
  bool Allowed(char32_t c) const;
  // Sets the text to s without the characters the status keeps out, cut to MaxLength.
  void Filter(const QString& s);

  TAlignment alignment_ = taLeftJustify;
  QString chars_;
  TStatus status_ = stNormal;
};

}  // namespace koru
