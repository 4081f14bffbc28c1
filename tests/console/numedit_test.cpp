// TNumEdit: typing, Backspace, pastes, MaxLength and Value, as tables of
// keystrokes and pastes run against a fresh field each.
#include "NumEdit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <memory>
#include <optional>

#include "edit_script.h"

namespace koru::test {
namespace {

// One row of the typing table. An empty Start leaves the field at its initial "0". Script is the
// text handed to RunEditScript. Text and Value are what the field must hold once the script has
// run.
struct NumCase {
  const char* Name;
  std::optional<uint32_t> Start;  // Value set by the program first
  // Zero skips SetMaxLength, so the field keeps its default of nine digits, as
  // StartsAtZeroRightAlignedWithNineDigits checks.
  int MaxLength;                  // 0: the field's default
  const char* Script;
  const char* Text;
  uint32_t Value;
};

class NumEditTyping : public ::testing::TestWithParam<NumCase> {};

// Each case gets a fresh field. MaxLength is set before the start value. show() lets the scripted
// keys reach the widget. end(false) puts the caret after the last character without selecting, so
// with Start 12 a typed "5" appends and gives "125", not "5".
TEST_P(NumEditTyping, GivesTextAndValue) {
  const NumCase& c = GetParam();
  TNumEdit edit;
  if (c.MaxLength) edit.SetMaxLength(c.MaxLength);
  if (c.Start) edit.SetValue(*c.Start);
  edit.show();
  edit.end(false);
  RunEditScript(edit, c.Script);
  EXPECT_EQ(edit.text().toStdString(), c.Text);
  EXPECT_EQ(edit.Value(), c.Value);
}

// Names must be unique test names, since the suite names each case by its Name. At nine digits a
// tenth digit is refused ("1234567890" gives 123456789). A leading "0" typed in front of "5" keeps
// the text "05" with value 5, until the next digit rewrites the text to "51".
const NumCase kNumCases[] = {
    {"DigitReplacesTheLoneZero", std::nullopt, 0, "7", "7", 7},
    {"DigitsAfterTheFirst", std::nullopt, 0, "7 0 3", "703", 703},
    {"ZeroOnZeroStaysZero", std::nullopt, 0, "0 0", "0", 0},
    {"DigitReplacesWholeSelection", 12, 0, "<ALL> 5", "5", 5},
    {"DigitAtTheEnd", 12, 0, "5", "125", 125},
    {"OneBackspace", 12, 0, "<BS>", "1", 1},
    {"TwoBackspacesGiveZero", 12, 0, "<BS> <BS>", "0", 0},
    {"DigitAfterEmptiedFieldReplacesZero", 12, 0, "<BS> <BS> 4", "4", 4},
    {"DeleteOfWholeSelectionGivesZero", 12, 0, "<ALL> <DEL>", "0", 0},
    {"LetterDropped", 12, 0, "a", "12", 12},
    {"MinusDropped", 12, 0, "-", "12", 12},
    {"BlankDropped", 12, 0, "<SPACE>", "12", 12},
    {"LetterOnZeroDropped", std::nullopt, 0, "x", "0", 0},
    {"ZeroInFrontKeepsItsText", std::nullopt, 0, "5 <HOME> 0", "05", 5},
    {"DigitAfterLeadingZeroRewrites", std::nullopt, 0, "5 <HOME> 0 <END> 1", "51", 51},
    {"NineDigitsByDefault", std::nullopt, 0, "1234567890", "123456789", 123456789},
    {"MaxLengthFive", std::nullopt, 5, "123456", "12345", 12345},
    {"LargestFiveDigitValue", std::nullopt, 5, "99999 9", "99999", 99999},
    {"DigitReplacingSelectionAtMaxLength", 12345, 5, "<ALL> 9", "9", 9},
    {"PasteDigitsAtTheCaret", 12, 0, "<PASTE:34>", "1234", 1234},
    {"PasteDigitsAtTheFront", 12, 0, "<HOME> <PASTE:34>", "3412", 3412},
    {"PasteOverTheLoneZero", std::nullopt, 0, "<PASTE:34>", "34", 34},
    {"PasteReplacesSelection", 12, 0, "<ALL> <PASTE:8>", "8", 8},
    {"PasteWithLetterIgnored", 12, 0, "<PASTE:12a>", "12", 12},
    {"PasteWithMinusIgnored", 12, 0, "<PASTE:-3>", "12", 12},
    {"PasteCutToMaxLength", 12, 5, "<PASTE:3456789>", "12345", 12345},
    // Ctrl+V types a control character, which the field drops like any
    // other non-digit; Shift+Insert is the paste key of the field.
    {"CtrlVIsDropped", 12, 0, "<CTRLV:34>", "12", 12},
    {"CtrlXIsDropped", 12, 0, "<ALL> <KEY:X>", "12", 12},
};

// The name generator turns each row's Name into the test's suffix, so a failing case is reported
// by name rather than by index.
INSTANTIATE_TEST_SUITE_P(Table, NumEditTyping, ::testing::ValuesIn(kNumCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A field that was never touched must read "0" with value 0 and a nine-digit limit. Both the
// field's own alignment and Qt's alignment flags are checked, so taRightJustify must map onto
// Qt::AlignRight.
TEST(NumEdit, StartsAtZeroRightAlignedWithNineDigits) {
  TNumEdit edit;
  EXPECT_EQ(edit.text(), "0");
  EXPECT_EQ(edit.Value(), 0u);
  EXPECT_TRUE(edit.ZeroOnEmpty());
  EXPECT_EQ(edit.MaxLength(), 9);
  EXPECT_EQ(edit.Alignment(), taRightJustify);
  EXPECT_TRUE(edit.alignment() & Qt::AlignRight);
}

// SetValue is not held to MaxLength: ten digits are shown under the default nine-digit limit.
// static_cast<uint32_t>(-5) wraps to 4294967296 - 5 = 4294967291, which is shown as an unsigned
// number with no sign.
TEST(NumEdit, SetValueShowsTheUnsignedNumberEvenBeyondMaxLength) {
  TNumEdit edit;
  edit.SetValue(4294967295u);  // a -1 read from a file
  EXPECT_EQ(edit.text(), "4294967295");
  EXPECT_EQ(edit.Value(), 4294967295u);
  edit.SetValue(static_cast<uint32_t>(-5));
  EXPECT_EQ(edit.text(), "4294967291");
}

// Typing gives the text "05" with value 5. SetValue(5) finds the value unchanged and keeps "05".
// SetValue(6) changes the value, so the text is rewritten to "6".
TEST(NumEdit, SetValueToTheSameValueLeavesTheText) {
  TNumEdit edit;
  edit.show();
  RunEditScript(edit, "5 <HOME> 0");
  ASSERT_EQ(edit.text(), "05");
  edit.SetValue(5);
  EXPECT_EQ(edit.text(), "05");
  edit.SetValue(6);
  EXPECT_EQ(edit.text(), "6");
}

// Text that does not read as an unsigned number ("", "4x", "-1") gives value 0 and text "0". "007"
// over 9 changes the value to 7, so the text becomes "7". Over 7 the value is unchanged and "007"
// stays.
TEST(NumEdit, TextSetByTheProgramIsReadOrReplaced) {
  // The text is rewritten from the number only when the number changed.
  const struct {
    uint32_t Start;
    const char* Set;
    const char* Text;
    uint32_t Value;
  } cases[] = {{9, "42", "42", 42}, {9, "", "0", 0},    {9, "4x", "0", 0},
               {9, "-1", "0", 0},   {9, "007", "7", 7}, {7, "007", "007", 7}};
  for (const auto& c : cases) {
    TNumEdit edit;
    edit.SetValue(c.Start);
    edit.setText(c.Set);
    EXPECT_EQ(edit.text().toStdString(), c.Text) << "set " << c.Set << " over " << c.Start;
    EXPECT_EQ(edit.Value(), c.Value) << "set " << c.Set << " over " << c.Start;
  }
}

// The slot reads Value() when Changed fires, so the value must already follow the new text. After
// "3 4" the last value seen is 34.
TEST(NumEdit, ChangedFiresAfterValueFollows) {
  TNumEdit edit;
  edit.show();
  std::vector<uint32_t> seen;
  QObject::connect(&edit, &TNumEdit::Changed, [&] { seen.push_back(edit.Value()); });
  RunEditScript(edit, "3 4");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 34u);
}

// CreateContextMenu hands back a menu that the unique_ptr then frees. The entry is found by its
// object name. "34" lands after "12". "3a" holds a non-digit, so the whole paste is refused and
// "12" stays.
TEST(NumEdit, ContextMenuPasteGoesThroughTheDigitTest) {
  const struct {
    const char* Clip;
    const char* Text;
  } cases[] = {{"34", "1234"}, {"3a", "12"}};
  for (const auto& c : cases) {
    TNumEdit edit;
    edit.SetValue(12);
    QApplication::clipboard()->setText(c.Clip);
    std::unique_ptr<QMenu> menu(edit.CreateContextMenu());
    QAction* paste = menu->findChild<QAction*>("edit-paste");
    ASSERT_NE(paste, nullptr);
    paste->trigger();
    EXPECT_EQ(edit.text().toStdString(), c.Text) << c.Clip;
  }
}

// Opens the field's context menu as a right click does and picks an entry
// with the mouse, once the menu is up.
void PickFromContextMenu(TFieldEdit& edit, const char* entry) {
  // singleShot(0) runs the lambda once events are processed, which happens inside the menu opened
  // by sendEvent, so the popup is up by then. A failed ASSERT leaves only the lambda; picked then
  // stays false, and the EXPECT at the end reports it.
  bool picked = false;
  QTimer::singleShot(0, [&picked, entry] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr) << "no context menu is up";
    QAction* action = menu->findChild<QAction*>(entry);
    ASSERT_NE(action, nullptr) << entry;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    picked = true;
  });
  // The event carries the centre point in both widget and screen coordinates, as a right click at
  // that spot would.
  const QPoint at = edit.rect().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, edit.mapToGlobal(at));
  QApplication::sendEvent(&edit, &event);
  // A menu still open after sendEvent returns is closed, so it does not outlive this helper.
  if (QWidget* left = QApplication::activePopupWidget()) left->close();
  EXPECT_TRUE(picked);
}

// Tab focus selects the whole "12". setCursorPosition(1) drops that selection and puts the caret
// between the digits, so pasting "34" gives "1342" rather than replacing or appending.
TEST(NumEdit, ContextMenuPasteInsertsAtTheCaret) {
  QWidget window;
  auto* edit = new TNumEdit(&window);
  edit->SetValue(12);
  window.show();
  edit->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_EQ(edit->selectedText(), "12") << "entering the field selects it";
  edit->setCursorPosition(1);
  QApplication::clipboard()->setText("34");
  PickFromContextMenu(*edit, "edit-paste");
  EXPECT_EQ(edit->text(), "1342");
  EXPECT_EQ(edit->Value(), 1342u);
}

// A menu entry's text carries its key after a tab. This returns that part, an empty string when
// the entry has no tab, and "<no entry>" when the entry is missing.
QString ShownKey(TFieldEdit& edit, const char* entry) {
  std::unique_ptr<QMenu> menu(edit.CreateContextMenu());
  QAction* action = menu->findChild<QAction*>(entry);
  if (!action) return QStringLiteral("<no entry>");
  const qsizetype tab = action->text().indexOf(QLatin1Char('\t'));
  return tab < 0 ? QString() : action->text().mid(tab + 1);
}

// The paste key the menu shows must not be Ctrl+V. The shown text is then parsed back and pressed
// with the caret at the end (position 2), so "5" must give "125".
TEST(NumEdit, ContextMenuShowsTheKeysThatWork) {
  TNumEdit edit;
  edit.SetValue(12);
  ExpectShownKeysWork(edit);
  const QString paste = ShownKey(edit, "edit-paste");
  ASSERT_FALSE(paste.isEmpty()) << "a paste key without a character (Shift+Ins) works";
  EXPECT_NE(paste, QKeySequence(Qt::ControlModifier | Qt::Key_V).toString(QKeySequence::NativeText))
      << "Ctrl+V types a character the field drops";
  EXPECT_EQ(ShownKey(edit, "select-all"), "") << "no key selects all in a number field";

  // The paste key the menu shows pastes at the caret, as the entry does.
  edit.show();
  edit.setCursorPosition(2);
  QApplication::clipboard()->setText("5");
  const QKeySequence key = QKeySequence::fromString(paste, QKeySequence::NativeText);
  QTest::keyClick(&edit, key[0].key(), key[0].keyboardModifiers());
  EXPECT_EQ(edit.text(), "125");
}

// Neither the scripted typing and paste nor a direct call to Paste() may change a read-only field.
TEST(NumEdit, ReadOnlyFieldIgnoresTypingAndPastes) {
  TNumEdit edit;
  edit.SetValue(12);
  edit.setReadOnly(true);
  edit.show();
  RunEditScript(edit, "5 <BS> <PASTE:3>");
  EXPECT_EQ(edit.text(), "12");
  edit.Paste();
  EXPECT_EQ(edit.text(), "12");
}

// Focus given for a reason other than Tab still selects the whole text of the field entered.
TEST(NumEdit, FocusEntrySelectsTheWholeText) {
  QWidget window;
  TNumEdit first(&window), second(&window);
  second.SetValue(123);
  window.show();
  first.setFocus();
  second.setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  EXPECT_EQ(second.selectedText(), "123");
}

// Runs once with Enter and once with Escape. setResult(-1) makes sure a dialog nobody touched
// fails both checks. The field must pass Return on to the default OK button (accept) and Escape on
// to the dialog (reject), and leave its own text alone.
TEST(NumEdit, EnterAndEscapeReachTheDialogsButtons) {
  for (const bool enter : {true, false}) {
    QDialog dialog;
    auto* field = new TNumEdit(&dialog);
    auto* ok = new QPushButton("OK", &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    field->SetValue(7);
    dialog.show();
    field->setFocus();
    dialog.setResult(-1);
    QTest::keyClick(field, enter ? Qt::Key_Return : Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), enter ? QDialog::Accepted : QDialog::Rejected) << (enter ? "Enter" : "Escape");
    EXPECT_EQ(field->text(), "7");
  }
}

}  // namespace
}  // namespace koru::test
