// TExtEdit: the character filter on typing, on text set by the program and on
// paste, as tables of keystrokes and pastes run against a fresh field each.
#include "ExtEdit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <memory>

#include "edit_script.h"

namespace koru::test {
namespace {

// Digits, the dot and the star make up the character set for the address-like fields in these
// tests. Under stRequired this set drops letters, blanks, minus signs and the control character
// that Ctrl+V types.
const QString kAddressChars = QStringLiteral("0123456789.*");

// One row of the typing table. The field gets Chars and Status first and Start second, so Start
// already passes through the filter. Script then runs through RunEditScript, and Text is the
// field's whole text afterwards.
struct ExtCase {
  const char* Name;
  TStatus Status;
  const char* Chars;
  const char* Start;  // text set by the program before the script
  const char* Script;
  const char* Text;
};

class ExtEditTyping : public ::testing::TestWithParam<ExtCase> {};

TEST_P(ExtEditTyping, GivesText) {
  const ExtCase& c = GetParam();
  TExtEdit edit;
  edit.SetChars(QString::fromUtf8(c.Chars));
  edit.SetStatus(c.Status);
  edit.setText(QString::fromUtf8(c.Start));
  edit.show();
  RunEditScript(edit, c.Script);
  EXPECT_EQ(edit.text().toStdString(), c.Text);
}

// Pastes replace the whole field with the filtered clipboard, wherever the cursor is. For example,
// "x10.1" pasted over "192." leaves "10.1", and a clipboard with no allowed character leaves the
// field empty.
const ExtCase kExtCases[] = {
    {"RequiredAcceptsAnAddress", stRequired, "0123456789.*", "", "192.168.*", "192.168.*"},
    {"RequiredDropsLetter", stRequired, "0123456789.*", "10", "a", "10"},
    {"RequiredDropsMinus", stRequired, "0123456789.*", "10", "-", "10"},
    {"RequiredDropsBlank", stRequired, "0123456789.*", "10", "<SPACE>", "10"},
    {"RequiredMixedTyping", stRequired, "0123456789.*", "", "1a0.-b*", "10.*"},
    {"BackspaceAlwaysPasses", stRequired, "0123456789.*", "10.1", "<BS> <BS>", "10"},
    {"RequiredIsCaseSensitive", stRequired, "abc", "", "aAbBcC", "abc"},
    {"PasteReplacesTheWholeText", stRequired, "0123456789.*", "192.", "<PASTE:x10.1>", "10.1"},
    {"PasteReplacesEvenAtTheFront", stRequired, "0123456789.*", "192.", "<HOME> <PASTE:7>", "7"},
    {"PasteOfNothingAllowedEmptiesTheField", stRequired, "0123456789.*", "192.", "<PASTE:abc>", ""},
    // Ctrl+V types a control character, which a required set without it drops.
    {"RequiredDropsTheCtrlVKey", stRequired, "0123456789.*", "192.", "<CTRLV:5>", "192."},
    {"ForbiddenDropsComma", stForbidden, ",", "", "a,b", "ab"},
    {"ForbiddenLetsAllElsePass", stForbidden, ",", "", "x-1 <SPACE> .", "x-1 ."},
    {"ForbiddenPasteFiltersClipboard", stForbidden, ",", "old", "<PASTE:a,b,c>", "abc"},
    {"ForbiddenCtrlVPastes", stForbidden, ",", "old", "<CTRLV:a,b>", "ab"},
    {"NormalKeepsEverything", stNormal, ",", "", "a,b", "a,b"},
    {"NormalPasteStillReplacesTheText", stNormal, "", "old", "<END> <PASTE:new>", "new"},
    {"EmptyRequiredSetDropsEverything", stRequired, "", "", "abc123", ""},
    {"EmptyRequiredSetStillLetsBackspaceThrough", stRequired, "", "", "<BS>", ""},
};

// Each instance is named after its row's Name, so every Name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ExtEditTyping, ::testing::ValuesIn(kExtCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ExtEdit, DefaultsAreLeftAlignedNormalAndEmptySet) {
  TExtEdit edit;
  EXPECT_EQ(edit.Alignment(), taLeftJustify);
  EXPECT_EQ(edit.Status(), stNormal);
  EXPECT_TRUE(edit.Chars().isEmpty());
  EXPECT_TRUE(edit.alignment() & Qt::AlignLeft);
  edit.SetAlignment(taCenter);
  EXPECT_TRUE(edit.alignment() & Qt::AlignHCenter);
}

// Text set through setText is filtered the same way as typed text. An empty required set leaves
// nothing, and stNormal ignores the set entirely.
TEST(ExtEdit, TextSetByTheProgramIsFiltered) {
  const struct {
    TStatus Status;
    const char* Chars;
    const char* Set;
    const char* Text;
  } cases[] = {
      {stRequired, "0123456789.*", "10.0.a1", "10.0.1"},
      {stRequired, "", "anything", ""},
      {stForbidden, ",", "a,b,,c", "abc"},
      {stNormal, ",", "a,b", "a,b"},
  };
  for (const auto& c : cases) {
    TExtEdit edit;
    edit.SetChars(c.Chars);
    edit.SetStatus(c.Status);
    edit.setText(c.Set);
    EXPECT_EQ(edit.text().toStdString(), c.Text) << "set " << c.Set;
  }
}

// Each change refilters the text already shown. Traced: "ab12.x*" stays under stNormal, then
// stRequired with kAddressChars leaves "12.*", then chars "12" leave "12", and stForbidden with
// "12" removes both characters.
TEST(ExtEdit, ChangingStatusOrCharsFiltersTheShownTextAtOnce) {
  TExtEdit edit;
  edit.SetChars(kAddressChars);
  edit.setText("ab12.x*");
  EXPECT_EQ(edit.text(), "ab12.x*");  // stNormal keeps it
  edit.SetStatus(stRequired);
  EXPECT_EQ(edit.text(), "12.*");
  edit.SetChars("12");
  EXPECT_EQ(edit.text(), "12");
  edit.SetStatus(stForbidden);
  EXPECT_EQ(edit.text(), "");
}

// The clipboard "a1b2c3d4e5" filters to "12345", and the maximum length of 4 then cuts it to
// "1234".
TEST(ExtEdit, FilterCutsToMaxLength) {
  TExtEdit edit;
  edit.setMaxLength(4);
  edit.SetChars(kAddressChars);
  edit.SetStatus(stRequired);
  edit.show();
  RunEditScript(edit, "<PASTE:a1b2c3d4e5>");
  EXPECT_EQ(edit.text(), "1234");
}

TEST(ExtEdit, ContextMenuPasteReplacesTheTextWithTheFilteredClipboard) {
  TExtEdit edit;
  edit.SetChars(kAddressChars);
  edit.SetStatus(stRequired);
  edit.setText("192.");
  QApplication::clipboard()->setText("x10.1");
  std::unique_ptr<QMenu> menu(edit.CreateContextMenu());
  // The paste entry is found by its object name, so the menu must keep the name "edit-paste".
  QAction* paste = menu->findChild<QAction*>("edit-paste");
  ASSERT_NE(paste, nullptr);
  paste->trigger();
  EXPECT_EQ(edit.text(), "10.1");
}

// A shortcut shown in the menu must be one the field lets through. The test expects the address
// field to show no Ctrl+A, while the field with an empty set under stNormal shows it.
TEST(ExtEdit, ContextMenuShowsCtrlKeysOnlyWhereTheSetLetsThemThrough) {
  TExtEdit address;
  address.SetChars(kAddressChars);
  address.SetStatus(stRequired);
  TExtEdit free;
  for (TExtEdit* edit : {&address, &free}) {
    edit->setText("1.2");
    ExpectShownKeysWork(*edit);
    std::unique_ptr<QMenu> menu(edit->CreateContextMenu());
    const QAction* selectAll = menu->findChild<QAction*>("select-all");
    ASSERT_NE(selectAll, nullptr);
    EXPECT_EQ(selectAll->text().contains(QStringLiteral("Ctrl+A")), edit == &free);
  }
}

TEST(ExtEdit, ReadOnlyFieldIgnoresPastes) {
  TExtEdit edit;
  edit.setText("kept");
  edit.setReadOnly(true);
  QApplication::clipboard()->setText("new");
  edit.Paste();
  EXPECT_EQ(edit.text(), "kept");
}

// The result is set to -1 first, so Accepted can come only from Return reaching the default
// button; the field's required set does not contain Return.
TEST(ExtEdit, EnterReachesTheDefaultButtonEvenWithARequiredSet) {
  QDialog dialog;
  auto* field = new TExtEdit(&dialog);
  field->SetChars(kAddressChars);
  field->SetStatus(stRequired);
  auto* ok = new QPushButton("OK", &dialog);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  dialog.show();
  field->setFocus();
  dialog.setResult(-1);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace koru::test
