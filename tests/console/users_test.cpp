// The "Registered users" page: loading koru3srv.udb, the rows and their check
// boxes, "ChatOP", "Set password", "Delete", sorting, and the save that
// writes every kept record in file order.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>

#include "console_fixture.h"
#include "ole_date.h"
#include "scripted_modals.h"
#include "tools.h"

namespace koru::test {
namespace {

// 2024-12-31 13:45:10 and 2024-12-31 00:00:00 as days since 1899-12-30.
constexpr double kLastDay2024 = 45657.0;
// 13*3600 + 45*60 + 10 = 49510 seconds. 49510 / 86400 ≈ 0.573 of a day, added to the day number.
constexpr double kAfternoon = kLastDay2024 + (13 * 3600 + 45 * 60 + 10) / 86400.0;

// German locale for every test here, so dates read "31.12.24" and counts group as "1.201".
// TearDown puts the system locale back so other suites see their usual format.
class UsersPage : public ::testing::Test {
 protected:
  void SetUp() override { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
  void TearDown() override { QLocale::setDefault(QLocale::system()); }

  // original_ keeps the exact bytes written, so later checks can prove the file was left untouched
  // or rewritten byte for byte.
  void WriteDatabase(const std::vector<UserRecord>& records) {
    original_ = DatabaseOf(records);
    folder.Write("koru3srv.udb", original_);
  }
  std::vector<UserRecord> Saved() const { return RecordsIn(folder.Read("koru3srv.udb")); }
  // Button1 closes the form and asks whether to save. The one scripted answer decides: Yes writes
  // the file, No keeps it. The local ScriptedModals restores the previous runner and checks that
  // the answer was used.
  void CloseWith(Tmainform& f, QMessageBox::StandardButton answer) {
    ScriptedModals modals;
    modals.Then(Click(answer));
    f.Button1->click();
  }

  TempFolder folder;
  std::string original_;
};

// Collects the texts of a column in the current row order, hidden rows included.
std::vector<std::string> Column(const QTreeWidget& list, int column) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    texts.push_back(list.topLevelItem(i)->text(column).toStdString());
  return texts;
}

// Exact, case-sensitive match on the nickname column. Returns nullptr when no row has that name.
QTreeWidgetItem* Row(Tmainform& f, const char* nickname) {
  const auto found = f.ListView3->findItems(nickname, Qt::MatchExactly, 0);
  return found.isEmpty() ? nullptr : found.first();
}

void Select(Tmainform& f, const char* nickname) {
  f.ListView3->setCurrentItem(Row(f, nickname));
}

// Four records but three rows: the free slot is skipped. A last login of 0.0 or -1.0 shows
// "Never". A time of exactly midnight shows only the date. The check box follows Enabled, and the
// last column follows ChatOP.
TEST_F(UsersPage, ShowsEveryUsedRecordWithItsColumns) {
  // The second nickname holds Windows-1252 bytes.
  const UserRecord odd =
      MakeRecord({"Gr\xFC\xDF"
                  "e",
                  false, true, kLastDay2024, kAfternoon});
  WriteDatabase({MakeRecord({"Alice", true, false, kAfternoon, 0.0}), FreeSlot("Gone"), odd,
                 MakeRecord({"Carol", true, false, kAfternoon, -1.0})});
  Console console(folder);
  Tmainform& f = *console.Main;
  const QTreeWidget& list = *f.ListView3;
  ASSERT_EQ(list.columnCount(), 4);
  EXPECT_EQ(list.headerItem()->text(0), "Nickname");
  EXPECT_EQ(list.headerItem()->text(1), "Registered since");
  EXPECT_EQ(list.headerItem()->text(2), "Last logged in");
  EXPECT_EQ(list.headerItem()->text(3), "ChatOP");
  EXPECT_EQ(list.columnWidth(0), 100);
  EXPECT_EQ(list.columnWidth(1), 150);
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"Alice", "Gr\u00FC\u00DFe", "Carol"}));
  EXPECT_EQ(Column(list, 1),
            (std::vector<std::string>{"31.12.24 13:45:10", "31.12.24", "31.12.24 13:45:10"}));
  EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"Never", "31.12.24 13:45:10", "Never"}));
  EXPECT_EQ(Column(list, 3), (std::vector<std::string>{"no", "yes", "no"}));
  EXPECT_EQ(list.topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(list.topLevelItem(1)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(f.UserList.size(), 3u);
  for (QWidget* control : {static_cast<QWidget*>(f.CheckBox3), static_cast<QWidget*>(f.Button10),
                           static_cast<QWidget*>(f.Button11)})
    EXPECT_FALSE(control->isEnabled()) << "nothing selected";
  EXPECT_EQ(f.CheckBox3->text(), "ChatOP");
  EXPECT_EQ(f.Button10->text(), "Set password");
  EXPECT_EQ(f.Button11->text(), "Delete");
}

// The save must keep a, b and c in file order with their bytes unchanged and drop the four free
// slots.
TEST_F(UsersPage, SaveWithoutChangesDropsOnlyTheFreeSlots) {
  const UserRecord a = MakeRecord({"Alice", true, true, kAfternoon, kAfternoon, 12345});
  const UserRecord b = MakeRecord({"Bob", false});
  // Carol's flags hold 2 for true, as a hand-made file may: shown checked and
  // written back as read.
  UserRecord::Bytes raw = MakeRecord({"Carol", true, true}).bytes();
  // Flag bytes of 2 must read as true (row 2 checked) and be written back as 2, not rewritten as
  // 1.
  raw[UserRecord::kEnabledAt] = 2;
  raw[UserRecord::kChatOPAt] = 2;
  const UserRecord c = UserRecord::FromBytes(raw.data());
  WriteDatabase({FreeSlot("x"), a, FreeSlot("y"), FreeSlot("z"), b, c, FreeSlot("w")});
  Console console(folder);
  EXPECT_EQ(console.Main->ListView3->topLevelItem(2)->checkState(0), Qt::Checked);
  CloseWith(*console.Main, QMessageBox::Yes);
  EXPECT_EQ(folder.Read("koru3srv.udb"), DatabaseOf({a, b, c})) << "loading changes no record";
}

// Only the check state writes Enabled. Carol is toggled and then set back, and her column text is
// edited, yet her bytes must match a fresh record.
TEST_F(UsersPage, CheckBoxOfARowSetsEnabled) {
  WriteDatabase({MakeRecord({"Alice", true}), MakeRecord({"Bob", false}), MakeRecord({"Carol", true})});
  Console console(folder);
  Tmainform& f = *console.Main;
  Row(f, "Alice")->setCheckState(0, Qt::Unchecked);
  Row(f, "Bob")->setCheckState(0, Qt::Checked);
  Row(f, "Carol")->setCheckState(0, Qt::Unchecked);
  Row(f, "Carol")->setCheckState(0, Qt::Checked);  // back as it was
  Row(f, "Carol")->setText(3, "no");               // other changes of a row change nothing
  CloseWith(f, QMessageBox::Yes);
  const auto saved = Saved();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_FALSE(saved[0].Enabled());
  EXPECT_TRUE(saved[1].Enabled());
  EXPECT_TRUE(saved[2].Enabled());
  EXPECT_EQ(BytesOf(saved[2]), BytesOf(MakeRecord({"Carol", true})));
}

// CheckBox3 mirrors the selected row's ChatOP. Clicking it rewrites the row's "yes"/"no" and the
// record. Clearing the selection disables all three controls again.
TEST_F(UsersPage, SelectionShowsChatOPAndEnablesTheControls) {
  WriteDatabase({MakeRecord({"Alice", true, true}), MakeRecord({"Bob", true, false})});
  Console console(folder);
  Tmainform& f = *console.Main;
  Select(f, "Alice");
  EXPECT_TRUE(f.CheckBox3->isEnabled());
  EXPECT_TRUE(f.Button10->isEnabled());
  EXPECT_TRUE(f.Button11->isEnabled());
  EXPECT_TRUE(f.CheckBox3->isChecked());
  Select(f, "Bob");
  EXPECT_FALSE(f.CheckBox3->isChecked());
  f.CheckBox3->click();  // grant
  EXPECT_EQ(Row(f, "Bob")->text(3), "yes");
  Select(f, "Alice");
  f.CheckBox3->click();  // revoke
  EXPECT_EQ(Row(f, "Alice")->text(3), "no");
  f.ListView3->clearSelection();
  EXPECT_FALSE(f.CheckBox3->isEnabled());
  EXPECT_FALSE(f.Button10->isEnabled());
  EXPECT_FALSE(f.Button11->isEnabled());
  CloseWith(f, QMessageBox::Yes);
  const auto saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[0].ChatOP());
  EXPECT_TRUE(saved[1].ChatOP());
}

// Each case uses its own folder, starting from a stored digest of 99. Cancelling leaves 99. A
// confirmed empty text stores 0. The last case ties the stored value to TextDigest.
TEST_F(UsersPage, SetPasswordStoresTheDigestOfTheText) {
  const struct {
    const char* Typed;
    bool Confirm;
    int32_t Digest;
  } cases[] = {
      {"abc", true, -937220471}, {"", true, 0}, {"abc", false, 99}, {"Secret", true, TextDigest("Secret")}};
  for (const auto& c : cases) {
    TempFolder local;
    local.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice", true, false, 45000, 0, 99})}));
    Console console(local);
    Tmainform& f = *console.Main;
    Select(f, "Alice");
    ScriptedModals modals;
    modals.Then(Type(c.Typed, c.Confirm));
    f.Button10->click();
    ASSERT_EQ(modals.Shown().size(), 1u);
    EXPECT_EQ(modals.Shown()[0].Caption, "Password");
    EXPECT_EQ(modals.Shown()[0].Text, "Please enter the password for the selected user.");
    EXPECT_TRUE(modals.Shown()[0].Masked);
    // The same runner is reused: its second answer takes the save question raised by Button1.
    modals.Then(Click(QMessageBox::Yes));
    f.Button1->click();
    const auto saved = RecordsIn(local.Read("koru3srv.udb"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].PasswordDigest(), c.Digest) << c.Typed;
  }
}

// No keeps all three rows. Yes removes Bob from the list and from UserList and clears the
// selection, but the file is not written until the save. The save then drops Bob and the free
// slot, two records in all.
TEST_F(UsersPage, DeleteAsksFirstAndTheSaveClosesTheGap) {
  const UserRecord a = MakeRecord({"Alice"}), b = MakeRecord({"Bob"}), c = MakeRecord({"Carol"});
  WriteDatabase({a, FreeSlot("old"), b, c});
  Console console(folder);
  Tmainform& f = *console.Main;
  Select(f, "Bob");
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::No));
  f.Button11->click();
  ASSERT_EQ(modals.Shown().size(), 1u);
  EXPECT_EQ(modals.Shown()[0].Caption, "Delete");
  EXPECT_EQ(modals.Shown()[0].Text, "Do you really want to delete Bob from the user database?");
  EXPECT_EQ(modals.Shown()[0].Icon, QMessageBox::Question);
  EXPECT_EQ(modals.Shown()[0].Buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(f.ListView3->topLevelItemCount(), 3);

  modals.Then(Click(QMessageBox::Yes));
  f.Button11->click();
  EXPECT_EQ(Column(*f.ListView3, 0), (std::vector<std::string>{"Alice", "Carol"}));
  EXPECT_EQ(f.UserList.size(), 2u);
  EXPECT_TRUE(f.ListView3->selectedItems().isEmpty());
  EXPECT_FALSE(f.Button11->isEnabled());
  EXPECT_FALSE(f.CheckBox3->isEnabled());
  EXPECT_EQ(folder.Read("koru3srv.udb"), original_) << "nothing is written before the save";

  modals.Then(Click(QMessageBox::Yes));
  f.Button1->click();
  const std::string saved = folder.Read("koru3srv.udb");
  EXPECT_EQ(saved.size(), original_.size() - 2 * kUserRecordSize);
  EXPECT_EQ(saved, DatabaseOf({a, c}));
}

// Two answers in order: Yes to the delete, then No to the save, so the file must match original_
// byte for byte.
TEST_F(UsersPage, DeleteThenNoToTheSaveKeepsTheFile) {
  WriteDatabase({MakeRecord({"Alice"}), MakeRecord({"Bob"})});
  Console console(folder);
  Tmainform& f = *console.Main;
  Select(f, "Alice");
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes)).Then(Click(QMessageBox::No));
  f.Button11->click();
  f.Button1->click();
  EXPECT_EQ(folder.Read("koru3srv.udb"), original_);
}

// Bob registered at day + 48/24 = day + 2, Ann at day - 2. Last logins: Zoe never, Ann day - 10,
// Bob day + 1.5, adam day + 3. Equal keys keep the previous row order, which is why ChatOP gives
// Zoe, Ann, Bob, adam.
TEST_F(UsersPage, SortingByEachColumn) {
  const double day = kLastDay2024;
  WriteDatabase({
      MakeRecord({"adam", true, true, day + 0.0, day + 3.0}),
      MakeRecord({"Zoe", true, false, day + 23 / 24.0, 0.0}),
      MakeRecord({"Bob", true, true, day + 25 / 24.0 + 23 / 24.0, day + 1.5}),
      MakeRecord({"Ann", true, false, day - 2.0, day - 10.0}),
  });
  Console console(folder);
  Tmainform& f = *console.Main;
  QHeaderView& header = *f.ListView3->header();
  // Emits the header's click signal directly, then returns the nicknames in the new row order.
  const auto click = [&](int column) {
    header.sectionClicked(column);
    return Column(*f.ListView3, 0);
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(click(0), (Names{"Ann", "Bob", "Zoe", "adam"})) << "byte order: upper case before lower case";
  EXPECT_EQ(click(0), (Names{"Ann", "Bob", "Zoe", "adam"})) << "a second click sorts the same way";
  // adam and Zoe were registered 23 hours apart: equal, kept in their order.
  EXPECT_EQ(click(1), (Names{"Ann", "Zoe", "adam", "Bob"}));
  EXPECT_EQ(click(2), (Names{"Zoe", "Ann", "Bob", "adam"})) << "Never first";
  EXPECT_EQ(click(3), (Names{"Zoe", "Ann", "Bob", "adam"})) << "no before yes";
  EXPECT_EQ(click(0), (Names{"Ann", "Bob", "Zoe", "adam"}));
  EXPECT_FALSE(header.isSortIndicatorShown());

  // The row order has no effect on the order of the saved records.
  CloseWith(f, QMessageBox::Yes);
  EXPECT_EQ(folder.Read("koru3srv.udb"), original_);
}

// Records are written in pairs a(i), b(i), so case i sits in rows 2i and 2i+1. Both date columns
// compare whole days truncated toward zero: base + 0.999 and base both fall on day 45000, while
// base + 25/24 ≈ 45001.29 falls on day 45001.
TEST(UserCompare, WholeDaysTruncatedTowardZero) {
  TempFolder folder;
  const double base = 45000.25;
  const struct {
    double A, B;
    int Sign;
  } cases[] = {{base, base + 23 / 24.0, 0},
               {base + 23 / 24.0, base, 0},
               {base, base + 25 / 24.0, -1},
               {base + 25 / 24.0, base, 1},
               {0.0, base, -1},
               {base + 0.999, base, 0}};
  std::vector<UserRecord> records;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    records.push_back(MakeRecord({"a" + std::to_string(i), true, false, cases[i].A, cases[i].A}));
    records.push_back(MakeRecord({"b" + std::to_string(i), true, false, cases[i].B, cases[i].B}));
  }
  folder.Write("koru3srv.udb", DatabaseOf(records));
  Console console(folder);
  Tmainform& f = *console.Main;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto* a = static_cast<const TUserItem*>(f.ListView3->topLevelItem(static_cast<int>(2 * i)));
    const auto* b = static_cast<const TUserItem*>(f.ListView3->topLevelItem(static_cast<int>(2 * i + 1)));
    for (const int column : {1, 2}) {
      const int result = f.ListView3Compare(*a, *b, column);
      // Only the sign of the compare result is checked, mapped to -1, 0 or 1.
      EXPECT_EQ((result > 0) - (result < 0), cases[i].Sign) << "case " << i << " column " << column;
    }
  }
}

// The format follows the default locale. A value at exactly midnight shows the date alone, while
// one second later shows "00:00:01". The system locale is restored at the end.
TEST(DateTime, RegionalTextAndMidnight) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(DateTimeText(kAfternoon), "12/31/24 1:45:10 PM");
  EXPECT_EQ(DateTimeText(kLastDay2024), "12/31/24");
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(DateTimeText(kAfternoon), "31.12.24 13:45:10");
  EXPECT_EQ(DateTimeText(kLastDay2024 + 1 / 86400.0), "31.12.24 00:00:01");
  QLocale::setDefault(QLocale::system());
}

// Each size here counts as a corrupt file. The form, built directly on the folder, must show one
// critical box with empty caption and text, load nothing and leave the file as it was.
TEST(UserDatabase, CorruptSizeShowsTheEmptyErrorBoxAndEnds) {
  for (const std::size_t size : {std::size_t{465}, std::size_t{1}, kUserRecordSize + 1}) {
    TempFolder folder;
    const std::string bytes(size, 'x');
    folder.Write("koru3srv.udb", bytes);
    ScriptedModals modals;
    modals.Then(Click(QMessageBox::Ok));
    Tmainform form(folder.Path());
    EXPECT_FALSE(form.Loaded()) << size;
    ASSERT_EQ(modals.Shown().size(), 1u);
    EXPECT_EQ(modals.Shown()[0].Caption, "");
    EXPECT_EQ(modals.Shown()[0].Text, "");
    EXPECT_EQ(modals.Shown()[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(form.ListView3->topLevelItemCount(), 0);
    EXPECT_EQ(folder.Read("koru3srv.udb"), bytes);
  }
}

// 1,200 users: the search box keeps the rows whose nickname holds the text
// in any letter case, and the count says how many are shown of how many.
TEST_F(UsersPage, SearchFiltersByNicknameAndTheCountFollows) {
  // 1200 generated users plus one Windows-1252 nickname give the 1,201 counted below.
  std::vector<UserRecord> records;
  for (int i = 0; i < 1200; ++i) records.push_back(MakeRecord({"user" + std::to_string(i)}));
  records.push_back(
      MakeRecord({"Gr\xFC\xDF"
                  "e"}));
  WriteDatabase(records);
  Console console(folder);
  Tmainform& f = *console.Main;
  const auto shown = [&f] {
    int n = 0;
    for (int i = 0; i < f.ListView3->topLevelItemCount(); ++i)
      n += f.ListView3->topLevelItem(i)->isHidden() ? 0 : 1;
    return n;
  };
  EXPECT_EQ(f.UserCount->text().toStdString(), "1.201 users");  // German grouping (SetUp)
  EXPECT_EQ(f.UserSearch->placeholderText(), "Search nickname");

  f.UserSearch->setText("USER11");
  EXPECT_EQ(shown(), 111);  // user11, user110..119, user1100..1199
  EXPECT_EQ(f.UserCount->text().toStdString(), "111 of 1.201 users");

  // The typed text is UTF-8 and uppercase while the nickname is decoded from Windows-1252, so the
  // match must be made on decoded text and ignore case.
  f.UserSearch->setText("gr\u00DC");  // UTF-8 typed, Windows-1252 in the file, any case
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(f.UserCount->text().toStdString(), "1 of 1.201 users");

  // A selected row that the search hides loses the selection and the controls.
  f.UserSearch->clear();
  Select(f, "user5");
  EXPECT_TRUE(f.Button11->isEnabled());
  // "user6" hides user5, so its selection and the enabled Delete button must go.
  f.UserSearch->setText("user6");
  EXPECT_TRUE(f.ListView3->selectedItems().isEmpty());
  EXPECT_FALSE(f.Button11->isEnabled());

  // Deleting a shown row counts it out.
  f.UserSearch->setText("user1199");
  Select(f, "user1199");
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes));
  f.Button11->click();
  EXPECT_EQ(f.UserCount->text().toStdString(), "0 of 1.200 users");
}

}  // namespace
}  // namespace koru::test
