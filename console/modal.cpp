/*
 * Every modal dialog runs through RunModal, which uses the runner set by SetModalRunner or else
 * the dialog's own exec, so a test runner also answers the message and masked input boxes built on
 * it.
 */
#include "modal.h"

#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>

#include "ansi_qt.h"

namespace koru {
namespace {

// Null until SetModalRunner installs a runner; the previous value it returns lets a caller put it
// back.
ModalRunner* currentRunner = nullptr;

}  // namespace

ModalRunner* SetModalRunner(ModalRunner* runner) {
  ModalRunner* previous = currentRunner;
  currentRunner = runner;
  return previous;
}

int RunModal(QDialog& dialog) {
  return currentRunner ? currentRunner->Run(dialog) : dialog.exec();
}

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, caption, text, buttons, parent);
  RunModal(box);
  // The runner's return code is not used. The answer comes from the button clicked, and a box
  // closed without a standard button falls through to the escape order below.
  if (QAbstractButton* clicked = box.clickedButton()) {
    const auto answer = box.standardButton(clicked);
    if (answer != QMessageBox::NoButton) return answer;
  }
  for (const auto escape : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok})
    if (buttons.testFlag(escape)) return escape;
  return QMessageBox::NoButton;
}

std::optional<QString> AskMaskedText(QWidget* parent, const QString& caption, const QString& prompt) {
  QInputDialog box(parent);
  box.setInputMode(QInputDialog::TextInput);
  box.setWindowTitle(caption);
  box.setLabelText(prompt);
  box.setTextEchoMode(QLineEdit::Password);
  box.setTextValue(QString());
  // Applies the validator to each line edit the input dialog holds.
  for (QLineEdit* entry : box.findChildren<QLineEdit*>()) entry->setValidator(new AnsiTextValidator(entry));
  if (RunModal(box) != QDialog::Accepted) return std::nullopt;
  return box.textValue();
}

}  // namespace koru
