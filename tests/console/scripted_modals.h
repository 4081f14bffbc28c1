// The tests' answers to the console's modal boxes: a runner, set for the
// life of the object, that shows each box, records it and runs the next
// answer of its script on it. A box nobody expected fails the test.
#pragma once

#include <gtest/gtest.h>

#include <QColorDialog>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>
#include <deque>
#include <functional>
#include <vector>

#include "modal.h"

namespace koru::test {

struct ShownBox {
  QString Class;    // the dialog's class, "QMessageBox", "QInputDialog", "koru::Troomform" ...
  QString Caption;  // its window title
  QString Text;     // a message box's text or an input box's prompt
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
  bool Masked = false;  // an input box whose entry hides what is typed
};

class ScriptedModals : public ModalRunner {
 public:
  using Answer = std::function<void(QDialog&)>;

  ScriptedModals() : previous_(SetModalRunner(this)) {}
  ~ScriptedModals() override {
    SetModalRunner(previous_);
    EXPECT_TRUE(answers_.empty()) << answers_.size() << " scripted answer(s) never used";
  }

  ScriptedModals& Then(Answer answer) {
    answers_.push_back(std::move(answer));
    return *this;
  }

  int Run(QDialog& dialog) override {
    ShownBox seen;
    seen.Class = QString::fromLatin1(dialog.metaObject()->className());
    seen.Caption = dialog.windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      seen.Text = box->text();
      seen.Icon = box->icon();
      seen.Buttons = box->standardButtons();
    }
    if (auto* input = qobject_cast<QInputDialog*>(&dialog)) {
      seen.Text = input->labelText();
      seen.Masked = input->textEchoMode() == QLineEdit::Password;
    }
    shown_.push_back(seen);
    dialog.setResult(0);
    dialog.show();
    if (answers_.empty()) {
      ADD_FAILURE() << "unexpected box: " << seen.Class.toStdString() << " \"" << seen.Caption.toStdString()
                    << "\" " << seen.Text.toStdString();
    } else {
      Answer answer = std::move(answers_.front());
      answers_.pop_front();
      answer(dialog);
    }
    if (dialog.isVisible()) dialog.reject();
    return dialog.result();
  }

  const std::vector<ShownBox>& Shown() const { return shown_; }
  bool Done() const { return answers_.empty(); }

 private:
  ModalRunner* previous_;
  std::deque<Answer> answers_;
  std::vector<ShownBox> shown_;
};

// Clicks a button of a message box.
inline ScriptedModals::Answer Click(QMessageBox::StandardButton button) {
  return [button](QDialog& dialog) {
    auto* box = qobject_cast<QMessageBox*>(&dialog);
    ASSERT_NE(box, nullptr) << "expected a message box, got " << dialog.metaObject()->className();
    ASSERT_NE(box->button(button), nullptr);
    box->button(button)->click();
  };
}

// Types the text into an input box and confirms it with OK, or cancels it.
inline ScriptedModals::Answer Type(const QString& text, bool confirm = true) {
  return [text, confirm](QDialog& dialog) {
    auto* input = qobject_cast<QInputDialog*>(&dialog);
    ASSERT_NE(input, nullptr) << "expected an input box, got " << dialog.metaObject()->className();
    auto* entry = input->findChild<QLineEdit*>();
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->text().isEmpty()) << "the entry starts empty";
    QTest::keyClicks(entry, text);
    auto* buttons = input->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    buttons->button(confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
  };
}

// Runs a check or an action on a dialog of the given class.
template <class Dialog>
ScriptedModals::Answer On(std::function<void(Dialog&)> act) {
  return [act](QDialog& dialog) {
    auto* typed = qobject_cast<Dialog*>(&dialog);
    ASSERT_NE(typed, nullptr) << "expected " << Dialog::staticMetaObject.className() << ", got "
                              << dialog.metaObject()->className();
    act(*typed);
  };
}

}  // namespace koru::test
