// The room, banner and IP list dialogs: their "OK" enabling and their round
// trips, each shown through the test's modal runner.
#include <gtest/gtest.h>

#include <QColorDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>

#include "ExtEdit.h"
#include "edit_script.h"
#include "ipwin.h"
#include "roomwin.h"
#include "scripted_modals.h"
#include "urlwin.h"

namespace koru::test {
namespace {

// Red is the low byte, green the next and blue the third, so Rgb(18, 52, 86) is 0x563412.
constexpr TColor Rgb(int red, int green, int blue) {
  return static_cast<TColor>(red) | static_cast<TColor>(green) << 8 | static_cast<TColor>(blue) << 16;
}

// ---- colour text --------------------------------------------------------

TEST(ColourText, ColorToHexWritesRedGreenBlueInUpperCase) {
  const struct {
    TColor Colour;
    const char* Text;
  } cases[] = {{Rgb(18, 52, 86), "123456"}, {Rgb(255, 0, 0), "FF0000"},     {Rgb(0, 0, 255), "0000FF"},
               {Rgb(0, 0, 0), "000000"},    {Rgb(171, 205, 239), "ABCDEF"}, {Rgb(255, 255, 255), "FFFFFF"}};
  for (const auto& c : cases) {
    // ColorToHex writes red first even though red is the low byte, so 0x563412 becomes 123456, and
    // HexToColor must reverse it.
    EXPECT_EQ(ColorToHex(c.Colour).toStdString(), c.Text);
    EXPECT_EQ(HexToColor(c.Text), c.Colour) << c.Text;
  }
}

TEST(ColourText, HexToColorTakesEitherCaseAndIgnoresTheRest) {
  EXPECT_EQ(HexToColor("abcdef"), HexToColor("ABCDEF"));
  EXPECT_EQ(HexToColor("aBcDeF"), Rgb(0xAB, 0xCD, 0xEF));
  // Only the first six characters are read, so extra digits or a comma-separated topic leave the
  // colour unchanged.
  EXPECT_EQ(HexToColor("123456789"), Rgb(0x12, 0x34, 0x56));
  EXPECT_EQ(HexToColor("00ff00,Topic"), Rgb(0, 255, 0));
}

TEST(ColourText, TextWithoutSixHexDigitsGivesWhite) {
  // Too few characters, a non-hex digit, a blank or a leading hash all give white rather than a
  // partial value.
  for (const char* text : {"", "12345", "GG0000", "12 456", "#12345"})
    EXPECT_EQ(HexToColor(text), Rgb(255, 255, 255)) << '"' << text << '"';
}

TEST(ColourText, RoundTripOfUpperCaseTexts) {
  // Upper-case texts survive unchanged; lower-case ones come back upper-cased, as the room dialog
  // tests show.
  for (const char* text : {"000000", "FFFFFF", "0A0B0C", "C0FFEE", "800080", "123ABC"})
    EXPECT_EQ(ColorToHex(HexToColor(text)).toStdString(), text);
}

// ---- room dialog --------------------------------------------------------

TEST(RoomDialog, OkFollowsTheName) {
  Troomform form;
  // Handlers queued with Then act, in order, on the modal dialog of the named type while the call
  // under test waits in it.
  ScriptedModals modals;
  modals.Then(On<Troomform>([](Troomform& f) {
    EXPECT_EQ(f.windowTitle(), "Room settings");
    EXPECT_FALSE(f.Button1->isEnabled()) << "empty name";
    EXPECT_EQ(f.ColorPickerButton1->SelectionColor(), Rgb(255, 255, 255));
    QTest::keyClicks(f.Edit1, "L");
    EXPECT_TRUE(f.Button1->isEnabled());
    QTest::keyClick(f.Edit1, Qt::Key_Backspace);
    EXPECT_FALSE(f.Button1->isEnabled()) << "typed and deleted again";
    QTest::keyClick(f.Edit1, Qt::Key_Space);
    EXPECT_TRUE(f.Button1->isEnabled()) << "a blank counts as a name";
    QTest::keyClick(f.Edit1, Qt::Key_Return);  // the default button
    // The button is still enabled here, so this holds only if Return closed the dialog.
    EXPECT_FALSE(f.Button1->isEnabled() && f.isVisible());
  }));
  QString name, topic, colour = "FFFFFF";
  EXPECT_TRUE(form.EditRoom(name, topic, colour));
  // The name comes back as typed, blank included, with no trimming.
  EXPECT_EQ(name, " ");
  EXPECT_EQ(colour, "FFFFFF");
}

TEST(RoomDialog, NameSetByTheCallEnablesOk) {
  Troomform form;
  ScriptedModals modals;
  modals.Then(On<Troomform>([](Troomform& f) {
    EXPECT_TRUE(f.Button1->isEnabled());
    EXPECT_EQ(f.Edit1->text(), "Lobby");
    EXPECT_EQ(f.Edit2->text(), "Welcome, all");
    EXPECT_EQ(f.ColorPickerButton1->SelectionColor(), Rgb(0, 0, 255));
    f.Edit2->setText("Cold room");
    f.Button1->click();
  }));
  QString name = "Lobby", topic = "Welcome, all", colour = "0000ff";
  EXPECT_TRUE(form.EditRoom(name, topic, colour));
  EXPECT_EQ(name, "Lobby");
  EXPECT_EQ(topic, "Cold room");
  // The lower-case text passed in comes back upper-cased through the picker.
  EXPECT_EQ(colour, "0000FF");
}

TEST(RoomDialog, CancelReturnsFalseWithTheDialogsTexts) {
  Troomform form;
  ScriptedModals modals;
  modals.Then(On<Troomform>([](Troomform& f) {
    f.Edit1->setText("Other");
    QTest::keyClick(f.Edit1, Qt::Key_Escape);
  }));
  QString name = "Lobby", topic, colour = "";
  EXPECT_FALSE(form.EditRoom(name, topic, colour));
  // Cancel still writes the dialog's texts into the arguments; only the return value tells the
  // caller to ignore them.
  EXPECT_EQ(name, "Other");
  EXPECT_EQ(colour, "FFFFFF") << "the text the dialog returns is always six digits";
}

TEST(RoomDialog, PaletteSetsTheColour) {
  Troomform form;
  ScriptedModals modals;
  modals.Then(On<Troomform>([](Troomform& f) {
    QWidget* palette = f.ColorPickerButton1->PaletteWidget();
    ASSERT_NE(palette, nullptr);
    const auto cells = palette->findChildren<QToolButton*>();
    ASSERT_EQ(cells.size(), 40) << "no system colours in the room dialog";
    // Cells are looked up by object name, so renaming them breaks this lookup.
    auto* red = palette->findChild<QToolButton*>("ColorCell16");
    ASSERT_NE(red, nullptr);
    red->click();
    f.Button1->click();
  }));
  QString name = "Lobby", topic, colour = "FFFFFF";
  ASSERT_TRUE(form.EditRoom(name, topic, colour));
  EXPECT_EQ(colour, "FF0000");
}

TEST(RoomDialog, ButtonClickOpensTheColourDialog) {
  // Each outcome runs on a fresh dialog: accepting takes the new colour, rejecting keeps the one
  // passed in.
  for (const bool confirm : {true, false}) {
    Troomform form;
    ScriptedModals modals;
    modals
        .Then(On<Troomform>([](Troomform& f) {
          // The next handler runs while this click waits in the colour dialog, so OK is clicked
          // only after that dialog has closed.
          f.ColorPickerButton1->click();
          f.Button1->click();
        }))
        .Then(On<QColorDialog>([confirm](QColorDialog& d) {
          EXPECT_EQ(d.currentColor(), QColor(0x12, 0x34, 0x56)) << "preset with the button's colour";
          d.setCurrentColor(QColor(0x0A, 0x0B, 0x0C));
          if (confirm)
            d.accept();
          else
            d.reject();
        }));
    QString name = "Lobby", topic, colour = "123456";
    ASSERT_TRUE(form.EditRoom(name, topic, colour));
    EXPECT_EQ(colour, confirm ? "0A0B0C" : "123456");
  }
}

TEST(RoomDialog, CharacterOutsideWindows1252CannotBeTyped) {
  Troomform form;
  form.show();
  TypeText(form.Edit1, QString::fromUtf8("A\u20AC\u0416B"));  // the euro sign is in the code page
  // The character outside the code page is dropped and the others keep their order.
  EXPECT_EQ(form.Edit1->text(), QString::fromUtf8("A\u20ACB"));
}

// ---- banner dialog ------------------------------------------------------

TEST(BannerDialog, ImageUrlRule) {
  const struct {
    const char* Url;
    bool Ok;
  } cases[] = {
      {"http://example.org/b.png", true},
      {"HTTP://EXAMPLE.ORG/B.PNG", true},
      {"Http://x.Png", true},
      {"http://.png", true},
      {"http:/.png", false},
      {"https://example.org/b.png", false},
      {"http://example.org/b.png?x=1", false},
      {"http://example.org/b.jpg", false},
      {"", false},
      {" http://x.png", false},
      {"http://x.png ", false},
  };
  Turlform form;
  for (const auto& c : cases) {
    EXPECT_EQ(IsAcceptableImageUrl(c.Url), c.Ok) << c.Url;
    // Setting the text in code must update OK just as typing does.
    form.Edit1->setText(c.Url);
    EXPECT_EQ(form.Button1->isEnabled(), c.Ok) << c.Url;
  }
}

TEST(BannerDialog, TargetUrlNeverChangesOk) {
  Turlform form;
  form.show();
  // The second image fails the rule, so target changes are checked against both an enabled and a
  // disabled OK.
  for (const char* image : {"http://x.png", "ftp://x.png"}) {
    form.Edit1->setText(image);
    const bool ok = form.Button1->isEnabled();
    for (const char* target : {"", "http://target/", "anything"}) {
      form.Edit2->setText(target);
      EXPECT_EQ(form.Button1->isEnabled(), ok) << image << " / " << target;
    }
  }
}

TEST(BannerDialog, RoundTripAndEmptyTarget) {
  Turlform form;
  ScriptedModals modals;
  modals.Then(On<Turlform>([](Turlform& f) {
    EXPECT_EQ(f.windowTitle(), "Banner settings");
    EXPECT_FALSE(f.Button1->isEnabled());
    QTest::keyClicks(f.Edit1, "http://ads.example/a.PNG");
    EXPECT_TRUE(f.Button1->isEnabled());
    QTest::keyClick(f.Edit1, Qt::Key_Return);
  }));
  QString image, target;
  ASSERT_TRUE(form.EditBanner(image, target));
  EXPECT_EQ(image, "http://ads.example/a.PNG");
  // An untouched target comes back empty and need not be a URL.
  EXPECT_EQ(target, "");
}

// ---- IP list dialog -----------------------------------------------------

struct Row {
  // One list row as compared here: the item's action and its first column's pattern, both checked
  // by the defaulted ==.
  Tipform::TAction Action;
  QString Pattern;
  bool operator==(const Row&) const = default;
};

std::vector<Row> RowsOf(const Tipform& form) {
  std::vector<Row> rows;
  for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
    const QTreeWidgetItem& item = *form.ListView1->topLevelItem(i);
    rows.push_back({Tipform::ActionOf(item), item.text(0)});
  }
  return rows;
}

// Lets gtest print a row that doesn't match as its action and pattern.
void PrintTo(const Row& row, std::ostream* out) {
  *out << (row.Action == Tipform::acDeny ? "deny " : "allow ") << row.Pattern.toStdString();
}

TEST(IpListDialog, ReadsAndWritesTheListText) {
  using A = Tipform::TAction;
  // From the cases: entries split on commas or whitespace, blanks around them and empty ones
  // dropped; the first letter gives the action (D or d deny, anything else allow) and the rest is
  // the pattern. The written text joins entries with commas and upper-case letters, quoting an
  // entry with a blank or quote and doubling inner quotes.
  const struct {
    const char* Text;
    std::vector<Row> Rows;
    const char* Written;
  } cases[] = {
      {"A192.168.*.*,D10.0.0.1",
       {{A::acAllow, "192.168.*.*"}, {A::acDeny, "10.0.0.1"}},
       "A192.168.*.*,D10.0.0.1"},
      {"A1.2.3.4 D5.6.7.8", {{A::acAllow, "1.2.3.4"}, {A::acDeny, "5.6.7.8"}}, "A1.2.3.4,D5.6.7.8"},
      {"  A1.*.*.*  ,\tD2.*.*.*  ", {{A::acAllow, "1.*.*.*"}, {A::acDeny, "2.*.*.*"}}, "A1.*.*.*,D2.*.*.*"},
      {"", {}, ""},
      {"a1.*.*.*,d2.*.*.*", {{A::acAllow, "1.*.*.*"}, {A::acDeny, "2.*.*.*"}}, "A1.*.*.*,D2.*.*.*"},
      {"X1.2.3.4", {{A::acAllow, "1.2.3.4"}}, "A1.2.3.4"},
      {"A1,,D2,", {{A::acAllow, "1"}, {A::acDeny, "2"}}, "A1,D2"},
      {"D", {{A::acDeny, ""}}, "D"},
      {"\"A1 2\",\"D3\"\"4\"", {{A::acAllow, "1 2"}, {A::acDeny, "3\"4"}}, "\"A1 2\",\"D3\"\"4\""},
  };
  // One form serves every case, so each call must replace the previous case's rows rather than add
  // to them.
  Tipform form;
  for (const auto& c : cases) {
    ScriptedModals modals;
    modals.Then(On<Tipform>([&](Tipform& f) {
      EXPECT_EQ(RowsOf(f), c.Rows) << c.Text;
      // Button3 accepts and Button4 cancels, as the confirm cases further down show.
      f.Button3->click();
    }));
    QString text = c.Text;
    EXPECT_TRUE(form.EditIPList(text)) << c.Text;
    EXPECT_EQ(text.toStdString(), c.Written) << c.Text;
  }
}

TEST(IpListDialog, StartsWithNeitherActionAndDeleteDisabled) {
  Tipform form;
  EXPECT_EQ(form.windowTitle(), "IP list");
  // An index of -1 means neither radio button is checked.
  EXPECT_EQ(form.RadioGroup1->ItemIndex(), -1);
  EXPECT_FALSE(form.RadioGroup1->Item(0)->isChecked());
  EXPECT_FALSE(form.RadioGroup1->Item(1)->isChecked());
  EXPECT_FALSE(form.Button2->isEnabled());
  // The pattern is required and only digits, dots and asterisks can be entered.
  EXPECT_EQ(form.ExtEdit1->Status(), stRequired);
  EXPECT_EQ(form.ExtEdit1->Chars(), "0123456789.*");
}

TEST(IpListDialog, AddBeforeAnyChoiceAddsAnAllowRowAndShowsAllow) {
  Tipform form;
  ScriptedModals modals;
  modals.Then(On<Tipform>([](Tipform& f) {
    // The filter drops the x, so the field holds 10.0.* and Add stores it as allow, since no
    // action was chosen.
    QTest::keyClicks(f.ExtEdit1, "10.x0.*");
    f.Button1->click();
    EXPECT_EQ(f.RadioGroup1->ItemIndex(), Tipform::acAllow);
    f.Button3->click();
  }));
  QString text;
  ASSERT_TRUE(form.EditIPList(text));
  EXPECT_EQ(text, "A10.0.*");
}

TEST(IpListDialog, SelectingARowShowsItAndAddCopiesIt) {
  Tipform form;
  ScriptedModals modals;
  modals.Then(On<Tipform>([](Tipform& f) {
    EXPECT_FALSE(f.Button2->isEnabled());
    // Selecting a row loads its action and pattern into the radio group and the field, and enables
    // Delete.
    f.ListView1->setCurrentItem(f.ListView1->topLevelItem(1));
    EXPECT_TRUE(f.Button2->isEnabled());
    EXPECT_EQ(f.RadioGroup1->ItemIndex(), Tipform::acDeny);
    EXPECT_EQ(f.ExtEdit1->text(), "10.0.0.1");
    f.Button1->click();  // "Add": a second deny row with the same pattern
    f.ListView1->setCurrentItem(f.ListView1->topLevelItem(0));
    EXPECT_EQ(f.RadioGroup1->ItemIndex(), Tipform::acAllow);
    f.RadioGroup1->Item(1)->click();      // "Deny"
    QTest::keyClicks(f.ExtEdit1, "abc");  // dropped by the filter
    f.ExtEdit1->selectAll();
    QTest::keyClicks(f.ExtEdit1, "7.7.7.7");
    f.Button1->click();
    f.Button3->click();
  }));
  QString text = "A192.168.*.*,D10.0.0.1";
  ASSERT_TRUE(form.EditIPList(text));
  // Add appends at the end and leaves the selected row as it was, so the first row stays an allow
  // row.
  EXPECT_EQ(text, "A192.168.*.*,D10.0.0.1,D10.0.0.1,D7.7.7.7");
}

TEST(IpListDialog, DeletingEveryRowGivesAnEmptyTextAndCancelReturnsFalse) {
  for (const bool confirm : {true, false}) {
    Tipform form;
    ScriptedModals modals;
    modals.Then(On<Tipform>([confirm](Tipform& f) {
      // The guard stops after ten rounds, so a Delete that removes nothing cannot hang the test.
      for (int guard = 0; guard < 10 && f.ListView1->topLevelItemCount() > 0; ++guard) {
        f.ListView1->setCurrentItem(f.ListView1->topLevelItem(0));
        f.Button2->click();
        EXPECT_FALSE(f.Button2->isEnabled()) << "no row is selected after a delete";
      }
      f.Button2->click();  // nothing selected: nothing happens
      (confirm ? f.Button3 : f.Button4)->click();
    }));
    QString text = "A1.1.1.1,D2.2.2.2,A3.3.3.3";
    EXPECT_EQ(form.EditIPList(text), confirm);
    EXPECT_EQ(text, "") << "the text is rewritten in every case; the caller uses it only on OK";
  }
}

TEST(IpListDialog, DeleteLeavesTheDeletedRowsValuesShown) {
  for (const int deleted : {0, 1}) {
    Tipform form;
    ScriptedModals modals;
    modals.Then(On<Tipform>([deleted](Tipform& f) {
      f.ListView1->setCurrentItem(f.ListView1->topLevelItem(deleted));
      f.Button2->click();
      // The radio group and field still show the row just deleted, not a neighbour's values.
      EXPECT_EQ(f.RadioGroup1->ItemIndex(), deleted == 0 ? Tipform::acDeny : Tipform::acAllow);
      EXPECT_EQ(f.ExtEdit1->text(), deleted == 0 ? "10.0.0.1" : "192.168.*.*");
      EXPECT_FALSE(f.Button2->isEnabled());
      EXPECT_TRUE(f.ListView1->selectedItems().isEmpty());
      f.Button3->click();
    }));
    QString text = "D10.0.0.1,A192.168.*.*,D3.3.3.3";
    ASSERT_TRUE(form.EditIPList(text));
    // Only the selected row goes; the others keep their order.
    EXPECT_EQ(text, deleted == 0 ? "A192.168.*.*,D3.3.3.3" : "D10.0.0.1,D3.3.3.3");
  }
}

TEST(IpListDialog, KeepsPatternAndChoiceBetweenCallsAndRefillsTheList) {
  Tipform form;
  ScriptedModals modals;
  modals
      .Then(On<Tipform>([](Tipform& f) {
        f.RadioGroup1->Item(1)->click();
        QTest::keyClicks(f.ExtEdit1, "1.2.3.4");
        f.Button1->click();
        f.Button4->click();
      }))
      .Then(On<Tipform>([](Tipform& f) {
        // Cancel keeps the choice and the pattern, but the list is rebuilt from the new text: one
        // row, not the cancelled list with the added deny row.
        EXPECT_EQ(f.ListView1->topLevelItemCount(), 1);
        EXPECT_EQ(f.RadioGroup1->ItemIndex(), Tipform::acDeny);
        EXPECT_EQ(f.ExtEdit1->text(), "1.2.3.4");
        f.Button4->click();
      }));
  QString first = "A5.5.5.5";
  EXPECT_FALSE(form.EditIPList(first));
  QString second = "A9.9.9.9";
  EXPECT_FALSE(form.EditIPList(second));
}

}  // namespace
}  // namespace koru::test
