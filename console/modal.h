// Every modal call of the console (message boxes, input boxes, the colour
// dialog and the three editing dialogs) runs through one runner, so that a
// test can set its own runner before an action and answer the boxes itself.
#pragma once

#include <QMessageBox>
#include <QString>
#include <optional>

class QDialog;
class QWidget;

namespace koru {

class ModalRunner {
 public:
  virtual ~ModalRunner() = default;
  // Shows the dialog modally and returns its result code once it is closed.
  virtual int Run(QDialog& dialog) = 0;
};

// Sets the runner used from now on (nullptr: the dialog's own exec); returns the previous one.
ModalRunner* SetModalRunner(ModalRunner* runner);

// Runs the dialog through the current runner.
int RunModal(QDialog& dialog);

// A message box; returns the button chosen. Closing the box without a button
// gives its escape answer: Cancel when offered, else No, else OK.
QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons);

// An input box with OK and Cancel whose entry starts empty and shows its
// characters masked. Only characters that Windows-1252 holds can be typed.
// The text entered, or nothing on Cancel.
std::optional<QString> AskMaskedText(QWidget* parent, const QString& caption, const QString& prompt);

}  // namespace koru
