// A one-line field that holds a non-negative whole number (unsigned 32 bits).
#pragma once

#include <QClipboard>
#include <cstdint>

#include "FieldEdit.h"
#include "edit_keys.h"

namespace koru {

class TNumEdit : public TFieldEdit {
  Q_OBJECT

 public:
  explicit TNumEdit(QWidget* owner = nullptr);

  uint32_t Value() const { return value_; }
  // Shows v in unsigned decimal when it differs from Value; nothing otherwise.
  void SetValue(uint32_t v);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a);

  // The most digits the user can type or paste (0: no limit); 9 by default.
  // Texts set by the program are not cut: a Value of 4294967295 shows whole.
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int length) { maxLength_ = length < 0 ? 0 : length; }

  // True when a change that leaves the text empty puts "0" back.
  bool ZeroOnEmpty() const { return zeroOnEmpty_; }

 public slots:
  // The paste: carried out at the caret only when the clipboard holds digits only.
  void Paste(QClipboard::Mode mode = QClipboard::Clipboard) override;

 signals:
  // Raised at the end of every change of the text, after Value follows it.
  void Changed();

 protected:
  bool AcceptsCharacter(char32_t c) const override;
  bool FiltersKeys() const override;
  // The typed digit replaces a lone "0" or the whole selection, within MaxLength.
  void TypeAccepted(QKeyEvent* event) override;

 private slots:
  void Change();

 private:
  bool zeroOnEmpty_ = true;
  TAlignment alignment_ = taRightJustify;
  uint32_t value_ = 0;
  int maxLength_ = 9;
};

}  // namespace koru
