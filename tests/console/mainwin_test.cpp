// The main window's configuration page: reading koru3srv.ini with the
// console's defaults, the lists and their buttons, and the save on closing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <filesystem>

#include "ExtEdit.h"
#include "NumEdit.h"
#include "console_fixture.h"
#include "edit_script.h"
#include "scripted_modals.h"

namespace koru::test {
namespace {

// A hand-written configuration. It has a hex port, a negative user limit, an unreadable Timeout,
// unknown keys and sections, room values in several shapes, and a banner interval key in capitals.
// Its registration password is the digest of "abc" shown in the digest test.
const std::string kIni =
    "; written by hand\r\n"
    "[General]\r\n"
    "Chatname=Caf\xE9 Chat\r\n"
    "Port=0x7CB\r\n"
    "BindTo=127.0.0.1\r\n"
    "Maximum number of user rooms=0\r\n"
    "CUI file=online.txt\r\n"
    "Extra=keep me\r\n"
    "\r\n"
    "[System rooms]\r\n"
    "Lobby=Lobby,Welcome\r\n"
    "Blue=0000FF,Blue, cold room\r\n"
    "Red=FF0000\r\n"
    "Short=12345,Hi\r\n"
    "Plain=Hello\r\n"
    "\r\n"
    "[Users]\r\n"
    "Registration password=-937220471\r\n"
    "Only registered users=1\r\n"
    "Maximum number of users=-1\r\n"
    "IPList=A192.168.*.*,D10.0.0.1\r\n"
    "Timeout=abc\r\n"
    "Welcome=stays\r\n"
    "\r\n"
    "[Banners]\r\n"
    "http://a/1.png=http://click/1\r\n"
    "UPDATE INTERVAL=30\r\n"
    "http://a/2.png=\r\n"
    "http://a/3.png=http://click/3\r\n"
    "\r\n"
    "[Other]\r\n"
    "Key=Value\r\n";

// What a save without changes makes of kIni: General and Users updated in
// place, the two list sections erased and written again at the end.
const std::string kIniSaved =
    "; written by hand\r\n"
    "[General]\r\n"
    "Chatname=Caf\xE9 Chat\r\n"
    "Port=1995\r\n"
    "BindTo=127.0.0.1\r\n"
    "Maximum number of user rooms=0\r\n"
    "CUI file=online.txt\r\n"
    "Extra=keep me\r\n"
    "\r\n"
    "[Users]\r\n"
    "Registration password=-937220471\r\n"
    "Only registered users=1\r\n"
    "Maximum number of users=-1\r\n"
    "IPList=A192.168.*.*,D10.0.0.1\r\n"
    "Timeout=15\r\n"
    "Welcome=stays\r\n"
    "\r\n"
    "[Other]\r\n"
    "Key=Value\r\n"
    "[System rooms]\r\n"
    "Lobby=,Welcome\r\n"
    "Blue=0000FF,Blue, cold room\r\n"
    "Red=FF0000,\r\n"
    "Short=,Hi\r\n"
    "Plain=,\r\n"
    "[Banners]\r\n"
    "Update interval=30\r\n"
    "http://a/1.png=http://click/1\r\n"
    "http://a/2.png=\r\n"
    "http://a/3.png=http://click/3\r\n";

// Reads every column of every top-level row as text, so lists can be compared whole, including
// their order.
std::vector<std::vector<std::string>> RowsOf(const QTreeWidget& list) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < list.columnCount(); ++c) row.push_back(list.topLevelItem(i)->text(c).toStdString());
    rows.push_back(row);
  }
  return rows;
}

void Select(QTreeWidget* list, int row) {
  list->setCurrentItem(list->topLevelItem(row));
}

// Closes the window with the given answer to the save question.
void CloseWith(Tmainform& form, ScriptedModals& modals, QMessageBox::StandardButton answer) {
  modals.Then(Click(answer));
  form.Button1->click();
}

class MainWindow : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(MainWindow, WindowAndPages) {
  Console console(folder);
  Tmainform& f = *console.Main;
  EXPECT_EQ(f.windowTitle(), "Local KORU Management Console");
  // The window has a fixed size of 561 by 409: minimum and maximum are equal, and only the
  // minimize button is offered.
  EXPECT_EQ(f.size(), QSize(561, 409));
  EXPECT_EQ(f.minimumSize(), f.maximumSize()) << "fixed size";
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(f.PageControl1->geometry(), QRect(8, 8, 545, 361));
  ASSERT_EQ(f.PageControl1->count(), 2);
  EXPECT_EQ(f.PageControl1->tabText(0), "Configuration");
  EXPECT_EQ(f.PageControl1->tabText(1), "Registered users");
  EXPECT_EQ(f.PageControl1->currentIndex(), 0);
  EXPECT_EQ(f.Button1->text(), "Close");
  EXPECT_EQ(f.Button1->geometry(), QRect(480, 376, 73, 25));
  EXPECT_TRUE(f.Loaded());
  // With no row selected, the modify and delete buttons of both lists are off, while the two add
  // buttons are on.
  for (QPushButton* b : {f.Button5, f.Button6, f.Button8, f.Button9}) EXPECT_FALSE(b->isEnabled());
  for (QPushButton* b : {f.Button4, f.Button7}) EXPECT_TRUE(b->isEnabled());
  EXPECT_EQ(f.NumEdit1->MaxLength(), 5);
  for (TNumEdit* n : {f.NumEdit2, f.NumEdit3, f.NumEdit4, f.NumEdit5}) EXPECT_EQ(n->MaxLength(), 9);
  const std::pair<const char*, const char*> captions[] = {{"Label1", "Chatname:"},
                                                          {"Label2", "Port:"},
                                                          {"Label3", "Bind to:"},
                                                          {"Label4", "CUI file:"},
                                                          {"Label5", "Maximum number of users:"},
                                                          {"Label6", "Timeout:"},
                                                          {"Label7", "Interval:"}};
  for (const auto& [name, caption] : captions) {
    auto* label = f.findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->text(), caption);
  }
  EXPECT_EQ(f.CheckBox1->text(), "Limit number of user rooms");
  EXPECT_EQ(f.CheckBox2->text(), "Only registered users");
  EXPECT_EQ(f.Button2->text(), "Registration password");
  EXPECT_EQ(f.Button3->text(), "IPList");
  EXPECT_EQ(f.ListView1->headerItem()->text(2), "Color");
  EXPECT_EQ(f.ListView2->headerItem()->text(0), "Image URL");
  // Each widget member must be findable by its object name, which ties the members to their names.
  for (QObject* named : {static_cast<QObject*>(f.Edit1), static_cast<QObject*>(f.NumEdit3),
                         static_cast<QObject*>(f.ListView2), static_cast<QObject*>(f.Button7)})
    EXPECT_EQ(f.findChild<QObject*>(named->objectName()), named);
}

TEST_F(MainWindow, ReadsTheSettings) {
  folder.Write("koru3srv.ini", kIni);
  Console console(folder);
  Tmainform& f = *console.Main;
  EXPECT_EQ(f.Edit1->text(), QString::fromUtf8("Caf\u00E9 Chat"));
  // Port=0x7CB is read as hexadecimal: 7·256 + 12·16 + 11 = 1995.
  EXPECT_EQ(f.NumEdit1->Value(), 1995u);
  EXPECT_EQ(f.Edit2->text(), "127.0.0.1");
  // A user room limit of 0 counts as a limit, so the box is checked and the field shows 0.
  EXPECT_TRUE(f.CheckBox1->isChecked());
  EXPECT_EQ(f.NumEdit2->text(), "0");
  EXPECT_EQ(f.Edit3->text(), "online.txt");
  EXPECT_EQ(f.RegistrationDigest, -937220471);
  EXPECT_TRUE(f.CheckBox2->isChecked());
  // Maximum number of users=-1 is shown as its unsigned 32-bit value, 2^32 − 1 = 4294967295. It is
  // written back as -1.
  EXPECT_EQ(f.NumEdit3->text(), "4294967295");
  EXPECT_EQ(f.IPListText, "A192.168.*.*,D10.0.0.1");
  EXPECT_EQ(f.NumEdit4->Value(), 15u) << "an unreadable Timeout takes the server's default";
  // A room value is split at its first comma only, into color and topic. "Lobby" and "12345" are
  // not six-digit hex colors, so their color column stays empty. "Plain=Hello" has no comma, so
  // "Hello" is taken as a color, rejected, and leaves no topic.
  EXPECT_EQ(RowsOf(*f.ListView1),
            (std::vector<std::vector<std::string>>{{"Lobby", "Welcome", ""},
                                                   {"Blue", "Blue, cold room", "0000FF"},
                                                   {"Red", "", "FF0000"},
                                                   {"Short", "Hi", ""},
                                                   {"Plain", "", ""}}));
  EXPECT_EQ(f.NumEdit5->Value(), 30u);
  // Banner rows keep the file's order. The interval key was read whatever its letter case, and it
  // is not listed as a banner.
  EXPECT_EQ(RowsOf(*f.ListView2),
            (std::vector<std::vector<std::string>>{{"http://a/1.png", "http://click/1"},
                                                   {"http://a/2.png", ""},
                                                   {"http://a/3.png", "http://click/3"}}));
}

// The save question is the only box shown. Even unchanged values are rewritten, so the hex port
// becomes 1995 and the unreadable Timeout becomes 15.
TEST_F(MainWindow, SaveWritesEveryKeyBackInPlaceAndMovesTheListSectionsToTheEnd) {
  folder.Write("koru3srv.ini", kIni);
  Console console(folder);
  ScriptedModals modals;
  CloseWith(*console.Main, modals, QMessageBox::Yes);
  EXPECT_FALSE(console.Main->isVisible());
  EXPECT_EQ(folder.Read("koru3srv.ini"), kIniSaved);
  ASSERT_EQ(modals.Shown().size(), 1u);
  const ShownBox& question = modals.Shown()[0];
  EXPECT_EQ(question.Caption, "Saving modifications");
  EXPECT_EQ(question.Text, "Do you want to save any changed settings?");
  EXPECT_EQ(question.Icon, QMessageBox::Question);
  EXPECT_EQ(question.Buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

// With no files at all, the console shows its defaults and creates an empty database. Saving then
// writes only General, Users and Banners: an empty room list gives no System rooms section, while
// Banners always carries its interval.
TEST_F(MainWindow, WithoutFilesEveryDefaultIsShownAndWrittenInOrder) {
  Console console(folder);
  Tmainform& f = *console.Main;
  EXPECT_EQ(f.Edit1->text(), "My KORU Chat");
  EXPECT_EQ(f.NumEdit1->Value(), 1995u);
  EXPECT_EQ(f.Edit2->text(), "*");
  EXPECT_FALSE(f.CheckBox1->isChecked());
  EXPECT_EQ(f.NumEdit2->Value(), 0u);
  EXPECT_EQ(f.RegistrationDigest, 0);
  EXPECT_FALSE(f.CheckBox2->isChecked());
  EXPECT_EQ(f.IPListText, "");
  EXPECT_EQ(f.NumEdit4->Value(), 15u);
  EXPECT_EQ(f.ListView1->topLevelItemCount() + f.ListView2->topLevelItemCount(), 0);
  EXPECT_TRUE(folder.Exists("koru3srv.udb")) << "the database is created empty when missing";

  ScriptedModals modals;
  CloseWith(f, modals, QMessageBox::Yes);
  // The unchecked room limit is written as -1, and the empty banner list still writes an interval
  // of 0.
  EXPECT_EQ(
      folder.Read("koru3srv.ini"),
      "[General]\r\nChatname=My KORU Chat\r\nPort=1995\r\nBindTo=*\r\nMaximum number of user rooms=-1\r\n"
      "CUI file=\r\n"
      "[Users]\r\nRegistration password=0\r\nOnly registered users=0\r\nMaximum number of users=0\r\n"
      "IPList=\r\nTimeout=15\r\n"
      "[Banners]\r\nUpdate interval=0\r\n");
  EXPECT_EQ(folder.Read("koru3srv.udb"), "");
}

// A negative or unreadable room limit means no limit: the box is unchecked, the field shows 0, and
// the save writes -1. A checked box writes the field's value. Unchecking a limit of 25 also writes
// -1.
TEST_F(MainWindow, RoomLimitFollowsTheCheckBox) {
  const struct {
    const char* FileValue;
    bool Checked;
    const char* Field;
    bool Uncheck;
    const char* Written;
  } cases[] = {
      {"0", true, "0", false, "0"},   {"25", true, "25", false, "25"}, {"-5", false, "0", false, "-1"},
      {"25", true, "25", true, "-1"}, {"x", false, "0", false, "-1"},
  };
  for (const auto& c : cases) {
    TempFolder local;
    // Each row gets its own folder, so one row's save cannot feed the next row's read.
    local.Write("koru3srv.ini",
                std::string("[General]\r\nMaximum number of user rooms=") + c.FileValue + "\r\n");
    Console console(local);
    Tmainform& f = *console.Main;
    EXPECT_EQ(f.CheckBox1->isChecked(), c.Checked) << c.FileValue;
    EXPECT_EQ(f.NumEdit2->text().toStdString(), c.Field) << c.FileValue;
    if (c.Uncheck) f.CheckBox1->click();
    ScriptedModals modals;
    CloseWith(f, modals, QMessageBox::Yes);
    EXPECT_NE(
        local.Read("koru3srv.ini").find(std::string("Maximum number of user rooms=") + c.Written + "\r\n"),
        std::string::npos)
        << c.FileValue;
  }
}

TEST_F(MainWindow, EditedFieldsAreWrittenAsTypedAndAsSignedNumbers) {
  folder.Write("koru3srv.ini",
               "[General]\r\nPort=1995\r\n[Users]\r\nTimeout=15\r\nMaximum number of users=-1\r\n");
  Console console(folder);
  Tmainform& f = *console.Main;
  f.Edit1->setFocus();
  f.Edit1->selectAll();
  TypeText(f.Edit1,
           QString::fromUtf8(" Gr\u00FC\u00DFe \u20AC \u0416"));  // the Cyrillic letter can't be typed
  f.NumEdit1->setFocus();
  // Six nines are typed into a field limited to 5 characters, so the port becomes 99999.
  RunEditScript(*f.NumEdit1, "<ALL> 99999 9");
  // The file has no room limit, so the box starts unchecked and this click turns it on before 12
  // is typed.
  f.CheckBox1->click();
  RunEditScript(*f.NumEdit2, "<ALL> 12");
  f.Edit3->setText("users.txt");
  f.CheckBox2->click();
  RunEditScript(*f.NumEdit5, "<ALL> 45");
  ScriptedModals modals;
  CloseWith(f, modals, QMessageBox::Yes);
  const std::string ini = folder.Read("koru3srv.ini");
  // Keys that were not touched, Timeout and the user limit of -1, are written back with their file
  // values.
  for (const std::string line : {"Chatname= Gr\xFC\xDF"
                                 "e \x80 \r\n",
                                 "Port=99999\r\n", "Maximum number of user rooms=12\r\n",
                                 "CUI file=users.txt\r\n", "Only registered users=1\r\n", "Timeout=15\r\n",
                                 "Maximum number of users=-1\r\n", "Update interval=45\r\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;
}

TEST_F(MainWindow, NoAndCancelLeaveBothFilesUntouched) {
  folder.Write("koru3srv.ini", kIni);
  const std::string udb = DatabaseOf({MakeRecord({"Alice"}), FreeSlot("Gone"), MakeRecord({"Bob"})});
  folder.Write("koru3srv.udb", udb);
  Console console(folder);
  Tmainform& f = *console.Main;
  f.Edit1->setText("Changed");
  Select(f.ListView1, 0);
  // Button6 deletes the selected room, and Button11 deletes the selected user after a Yes. The
  // test expects both kinds of change to be held in memory until the save.
  f.Button6->click();
  Select(f.ListView3, 0);
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes));
  f.Button11->click();  // delete Alice
  ASSERT_EQ(f.UserList.size(), 1u);

  // Cancel must keep the window and every unsaved edit, and must write neither file. No then
  // closes the window, still writing nothing.
  CloseWith(f, modals, QMessageBox::Cancel);
  EXPECT_TRUE(f.isVisible()) << "Cancel keeps the window open";
  EXPECT_EQ(f.Edit1->text(), "Changed") << "and every unsaved edit";
  EXPECT_EQ(f.ListView1->topLevelItemCount(), 4);
  EXPECT_EQ(folder.Read("koru3srv.ini"), kIni);
  EXPECT_EQ(folder.Read("koru3srv.udb"), udb);

  CloseWith(f, modals, QMessageBox::No);
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(folder.Read("koru3srv.ini"), kIni);
  EXPECT_EQ(folder.Read("koru3srv.udb"), udb);
}

TEST_F(MainWindow, FailedWriteReportsThePathAndKeepsTheWindowOpen) {
  // A folder at the configuration's path makes the write fail with "Is a directory".
  std::filesystem::create_directory(folder.Path("koru3srv.ini"));  // nothing can replace a folder
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"}), FreeSlot("Gone")}));
  Console console(folder);
  Tmainform& f = *console.Main;
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes)).Then(Click(QMessageBox::Ok));
  f.Button1->click();
  EXPECT_TRUE(f.isVisible());
  // Two boxes are expected: the save question, then the error. The error box carries the path and
  // the system's reason.
  ASSERT_EQ(modals.Shown().size(), 2u);
  EXPECT_EQ(modals.Shown()[1].Text.toStdString(),
            "Unable to write to " + folder.Path("koru3srv.ini") +
                ": Is a directory.\r\n\r\nNothing was saved; both files are as they were.");
  EXPECT_EQ(modals.Shown()[1].Icon, QMessageBox::Critical);
  // The database is not written when the configuration write fails. The test expects the
  // configuration to be written first.
  EXPECT_EQ(folder.Read("koru3srv.udb"), DatabaseOf({MakeRecord({"Alice"}), FreeSlot("Gone")}))
      << "the database waits for the configuration";

  // Once the obstacle is gone, the same window saves.
  std::filesystem::remove(folder.Path("koru3srv.ini"));
  CloseWith(f, modals, QMessageBox::Yes);
  EXPECT_FALSE(f.isVisible());
  EXPECT_NE(folder.Read("koru3srv.ini").find("Port=1995\r\n"), std::string::npos);
}

// A read-only configuration is the admin's "leave it": the save stops with
// the reason, and neither file changes.
TEST_F(MainWindow, ReadOnlyConfigurationIsNotReplacedAndNeitherFileChanges) {
  folder.Write("koru3srv.ini", kIni);
  // Mode 0444 makes the configuration read-only for its owner.
  chmod(folder.Path("koru3srv.ini").c_str(), 0444);
  const std::string udb = DatabaseOf({MakeRecord({"Alice"}), MakeRecord({"Bob"})});
  folder.Write("koru3srv.udb", udb);
  Console console(folder);
  Tmainform& f = *console.Main;
  f.Edit1->setText("Changed");
  ScriptedModals modals;
  Select(f.ListView3, 0);
  modals.Then(Click(QMessageBox::Yes));
  f.Button11->click();  // delete Alice
  modals.Then(Click(QMessageBox::Yes)).Then(Click(QMessageBox::Ok));
  f.Button1->click();
  EXPECT_TRUE(f.isVisible());
  // The boxes shown are the delete confirmation, the save question and the error, so the error is
  // the last one.
  ASSERT_GE(modals.Shown().size(), 3u);
  const std::string text = modals.Shown().back().Text.toStdString();
  EXPECT_NE(text.find("Unable to write to " + folder.Path("koru3srv.ini") + ": Permission denied"),
            std::string::npos)
      << text;
  EXPECT_EQ(folder.Read("koru3srv.ini"), kIni);
  EXPECT_EQ(folder.Read("koru3srv.udb"), udb);
  struct stat st {};
  ASSERT_EQ(stat(folder.Path("koru3srv.ini").c_str(), &st), 0);
  // The file keeps mode 0444, so the failed save neither replaced the file nor changed its
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// A folder that takes no new file (not root: root may write anywhere).
TEST_F(MainWindow, FolderThatTakesNoNewFileLeavesBothFilesAsTheyWere) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  folder.Write("koru3srv.ini", kIni);
  const std::string udb = DatabaseOf({MakeRecord({"Alice"}), FreeSlot("Gone")});
  folder.Write("koru3srv.udb", udb);
  Console console(folder);
  Tmainform& f = *console.Main;
  // The folder is made read-only only after the console has opened both files, so that only the
  // save meets the obstacle.
  chmod(folder.Dir().c_str(), 0555);
  ScriptedModals modals;
  modals.Then(Click(QMessageBox::Yes)).Then(Click(QMessageBox::Ok));
  f.Button1->click();
  // The folder is made writable again before any check, so the temporary folder can still be
  // cleaned up.
  chmod(folder.Dir().c_str(), 0755);
  EXPECT_TRUE(f.isVisible());
  EXPECT_NE(modals.Shown().back().Text.toStdString().find("Permission denied"), std::string::npos);
  EXPECT_EQ(folder.Read("koru3srv.ini"), kIni);
  EXPECT_EQ(folder.Read("koru3srv.udb"), udb);
}

// A file with LF line ends is saved with LF only: no carriage return may appear anywhere in it.
TEST_F(MainWindow, ConfigurationWithLfLineEndsKeepsThem) {
  folder.Write("koru3srv.ini", "[General]\nChatname=Unix\nPort=1995\n\n[Users]\nTimeout=5\n");
  Console console(folder);
  Tmainform& f = *console.Main;
  f.Edit1->setText("Still Unix");
  ScriptedModals modals;
  CloseWith(f, modals, QMessageBox::Yes);
  EXPECT_FALSE(f.isVisible());
  const std::string saved = folder.Read("koru3srv.ini");
  EXPECT_NE(saved.find("Chatname=Still Unix\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find('\r'), std::string::npos) << saved;
}

TEST_F(MainWindow, RegistrationPasswordIsStoredAsItsDigest) {
  const struct {
    const char* Typed;
    bool Confirm;
    const char* Written;
  } cases[] = {{"abc", true, "-937220471"}, {"", true, "0"}, {"abc", false, "77"}};
  for (const auto& c : cases) {
    TempFolder local;
    local.Write("koru3srv.ini", "[Users]\r\nRegistration password=77\r\n");
    Console console(local);
    ScriptedModals modals;
    modals.Then(Type(c.Typed, c.Confirm));
    console.Main->Button2->click();
    ASSERT_EQ(modals.Shown().size(), 1u);
    EXPECT_EQ(modals.Shown()[0].Caption, "Registration password");
    EXPECT_EQ(modals.Shown()[0].Text, "Please enter the registration password.");
    EXPECT_TRUE(modals.Shown()[0].Masked);
    CloseWith(*console.Main, modals, QMessageBox::Yes);
    EXPECT_NE(local.Read("koru3srv.ini").find(std::string("Registration password=") + c.Written + "\r\n"),
              std::string::npos)
        << c.Typed << (c.Confirm ? " confirmed" : " cancelled");
  }
}

TEST_F(MainWindow, PasswordThatWindows1252CannotHoldIsRefused) {
  Console console(folder);
  ScriptedModals modals;
  modals
      .Then(On<QInputDialog>([](QInputDialog& box) {
        // The test sets a value that Windows-1252 cannot hold. The test expects a warning box and
        // an unchanged digest.
        box.setTextValue(QString::fromUtf8("\u0416"));  // past the entry's own filter
        box.accept();
      }))
      .Then(Click(QMessageBox::Ok));
  // The digest is set to 5 beforehand, so any change made by the refused password would show.
  console.Main->RegistrationDigest = 5;
  console.Main->Button2->click();
  EXPECT_EQ(console.Main->RegistrationDigest, 5);
  ASSERT_EQ(modals.Shown().size(), 2u);
  EXPECT_EQ(modals.Shown()[1].Icon, QMessageBox::Warning);
}

TEST_F(MainWindow, IpListButtonEditsACopy) {
  // The list is stored with a blank between entries. The console keeps the text exactly as it was
  // read until the dialog's OK replaces it.
  folder.Write("koru3srv.ini", "[Users]\r\nIPList=A1.2.3.4 D5.6.7.8\r\n");
  Console console(folder);
  Tmainform& f = *console.Main;
  ScriptedModals modals;
  // Button2 of the IP list dialog removes the selected first entry. Button4 then cancels, so the
  // change is dropped.
  modals.Then(On<Tipform>([](Tipform& d) {
    d.ListView1->setCurrentItem(d.ListView1->topLevelItem(0));
    d.Button2->click();
    d.Button4->click();  // Cancel
  }));
  f.Button3->click();
  EXPECT_EQ(f.IPListText, "A1.2.3.4 D5.6.7.8") << "Cancel leaves the text";
  modals.Then(On<Tipform>([](Tipform& d) {
    d.ListView1->setCurrentItem(d.ListView1->topLevelItem(0));
    d.Button2->click();
    d.Button3->click();  // OK
  }));
  f.Button3->click();
  EXPECT_EQ(f.IPListText, "D5.6.7.8");
  CloseWith(f, modals, QMessageBox::Yes);
  EXPECT_NE(folder.Read("koru3srv.ini").find("IPList=D5.6.7.8\r\n"), std::string::npos);
}

// The room dialog starts with an empty name and the color FFFFFF. A new name is compared with the
// listed names regardless of letter case, so "lobby" adds nothing.
TEST_F(MainWindow, SystemRoomButtons) {
  folder.Write("koru3srv.ini", "[System rooms]\r\nLobby=FF0000,Main hall\r\nQuiet=00FF00\r\n");
  Console console(folder);
  Tmainform& f = *console.Main;
  ScriptedModals modals;

  // "A" with a name that is listed already (another letter case) adds nothing.
  modals.Then(On<Troomform>([](Troomform& d) {
    EXPECT_EQ(d.Edit1->text(), "");
    EXPECT_EQ(ColorToHex(d.ColorPickerButton1->SelectionColor()), "FFFFFF");
    QTest::keyClicks(d.Edit1, "lobby");
    d.Button1->click();
  }));
  f.Button4->click();
  EXPECT_EQ(f.ListView1->topLevelItemCount(), 2);

  modals.Then(On<Troomform>([](Troomform& d) {
    QTest::keyClicks(d.Edit1, "Games");
    QTest::keyClicks(d.Edit2, "Play, here");
    d.Button1->click();
  }));
  f.Button4->click();
  ASSERT_EQ(f.ListView1->topLevelItemCount(), 3);

  // "M" and "D" need a selected row.
  EXPECT_FALSE(f.Button5->isEnabled());
  // Selecting a row enables both the modify and the delete buttons.
  Select(f.ListView1, 1);
  EXPECT_TRUE(f.Button5->isEnabled());
  EXPECT_TRUE(f.Button6->isEnabled());
  modals.Then(On<Troomform>([](Troomform& d) {
    EXPECT_EQ(d.Edit1->text(), "Quiet");
    EXPECT_EQ(ColorToHex(d.ColorPickerButton1->SelectionColor()), "00FF00");
    d.Edit1->setText("LOBBY");  // a rename is not compared with the other rows
    d.Button1->click();
  }));
  f.Button5->click();
  modals.Then(On<Troomform>([](Troomform& d) {
    d.Edit1->setText("Ignored");
    d.Button2->click();
  }));
  f.Button5->click();  // Cancel changes nothing
  Select(f.ListView1, 0);
  // Deleting a row leaves no row selected, so modify and delete turn off, and a second delete does
  // nothing.
  f.Button6->click();
  EXPECT_FALSE(f.Button5->isEnabled());
  EXPECT_FALSE(f.Button6->isEnabled());
  f.Button6->click();  // nothing selected: nothing happens

  // "Quiet" has become "LOBBY" and keeps its color 00FF00. The new room keeps the comma inside its
  // topic.
  EXPECT_EQ(RowsOf(*f.ListView1), (std::vector<std::vector<std::string>>{{"LOBBY", "", "00FF00"},
                                                                         {"Games", "Play, here", "FFFFFF"}}));
  CloseWith(f, modals, QMessageBox::Yes);
  const std::string ini = folder.Read("koru3srv.ini");
  // Rooms are written as color, then a comma, then the topic. The comma is written even when the
  // topic is empty.
  EXPECT_NE(ini.find("[System rooms]\r\nLOBBY=00FF00,\r\nGames=FFFFFF,Play, here\r\n"), std::string::npos)
      << ini;
}

// Renaming "Other" to "LOBBY" gives two names that differ only in case. The saved section holds a
// single LOBBY key with the later row's color and topic, and "First" is gone.
TEST_F(MainWindow, RoomsWhoseNamesDifferInCaseAreSavedAsOneKeyWithTheLaterValue) {
  folder.Write("koru3srv.ini", "[System rooms]\r\nLobby=FF0000,First\r\nOther=00FF00,Second\r\n");
  Console console(folder);
  Tmainform& f = *console.Main;
  ScriptedModals modals;
  Select(f.ListView1, 1);
  modals.Then(On<Troomform>([](Troomform& d) {
    d.Edit1->setText("LOBBY");
    d.Button1->click();
  }));
  f.Button5->click();
  CloseWith(f, modals, QMessageBox::Yes);
  const std::string ini = folder.Read("koru3srv.ini");
  EXPECT_NE(ini.find("[System rooms]\r\nLOBBY=00FF00,Second\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("First"), std::string::npos) << ini;
}

TEST_F(MainWindow, BannerButtons) {
  // Banner URLs are not checked for duplicates, so adding the same image gives two rows. Editing
  // can clear the click URL.
  folder.Write("koru3srv.ini", "[Banners]\r\nUpdate interval=10\r\nhttp://a/1.png=http://click/1\r\n");
  Console console(folder);
  Tmainform& f = *console.Main;
  ScriptedModals modals;
  modals.Then(On<Turlform>([](Turlform& d) {
    EXPECT_EQ(d.Edit1->text(), "");
    EXPECT_EQ(d.Edit2->text(), "");
    QTest::keyClicks(d.Edit1, "http://a/1.png");  // banners are not compared
    d.Button1->click();
  }));
  f.Button7->click();
  ASSERT_EQ(f.ListView2->topLevelItemCount(), 2);
  Select(f.ListView2, 0);
  EXPECT_TRUE(f.Button8->isEnabled());
  modals.Then(On<Turlform>([](Turlform& d) {
    EXPECT_EQ(d.Edit2->text(), "http://click/1");
    d.Edit1->setText("http://b/2.PNG");
    d.Edit2->setText("");
    d.Button1->click();
  }));
  f.Button8->click();
  Select(f.ListView2, 1);
  f.Button9->click();
  EXPECT_FALSE(f.Button8->isEnabled());
  EXPECT_FALSE(f.Button9->isEnabled());
  EXPECT_EQ(RowsOf(*f.ListView2), (std::vector<std::vector<std::string>>{{"http://b/2.PNG", ""}}));
  CloseWith(f, modals, QMessageBox::Yes);
  // The interval is written first, and the edited banner is written with an empty value.
  EXPECT_NE(folder.Read("koru3srv.ini").find("[Banners]\r\nUpdate interval=10\r\nhttp://b/2.PNG=\r\n"),
            std::string::npos);
}

// The two missing keys are added at the end of their sections: Chatname after Port in General, and
// Timeout in Users.
TEST_F(MainWindow, SavingWithoutTimeoutOrChatnameKeepsWhatTheServerMadeOfThem) {
  // Only a user's ChatOP box changes; the file never had the two keys, and
  // the server gave them its defaults, which the save now writes.
  const std::string ini = "[General]\r\nPort=1995\r\n[Users]\r\nOnly registered users=1\r\n";
  folder.Write("koru3srv.ini", ini);
  folder.Write("koru3srv.udb", DatabaseOf({MakeRecord({"Alice"})}));
  Console console(folder);
  Tmainform& f = *console.Main;
  f.PageControl1->setCurrentIndex(1);
  Select(f.ListView3, 0);
  // CheckBox3 sets the selected user's ChatOP flag. The test expects it to be written into the
  // user's record in the database.
  f.CheckBox3->click();
  ScriptedModals modals;
  CloseWith(f, modals, QMessageBox::Yes);
  const std::string saved = folder.Read("koru3srv.ini");
  EXPECT_NE(saved.find("[General]\r\nPort=1995\r\nChatname=My KORU Chat\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\r\nTimeout=15\r\n"), std::string::npos) << saved;
  ASSERT_EQ(RecordsIn(folder.Read("koru3srv.udb")).size(), 1u);
  EXPECT_TRUE(RecordsIn(folder.Read("koru3srv.udb"))[0].ChatOP());
}

// The configuration is reached through a symbolic link. The link must stay a link, and its target
// must receive the saved text.
TEST_F(MainWindow, SaveReplacesALinkedFileAtItsTarget) {
  folder.Write("real.ini", kIni);
  std::filesystem::create_symlink("real.ini", folder.Path("koru3srv.ini"));
  Console console(folder);
  EXPECT_EQ(console.Main->Edit2->text(), "127.0.0.1") << "read through the link";
  ScriptedModals modals;
  CloseWith(*console.Main, modals, QMessageBox::Yes);
  EXPECT_TRUE(std::filesystem::is_symlink(folder.Path("koru3srv.ini")));
  EXPECT_EQ(folder.Read("real.ini"), kIniSaved);
}

TEST_F(MainWindow, SystemRoomsListFitsItsColumnsWithoutAHorizontalScrollBar) {
  // The check runs for an empty list and for a list of 40 rooms. Events are processed first so the
  // list has its final layout before widths and scroll ranges are read.
  for (const int rooms : {0, 40}) {
    TempFolder local;
    std::string ini = "[System rooms]\r\n";
    for (int i = 0; i < rooms; ++i) ini += "Room" + std::to_string(i) + "=FF0000,A topic\r\n";
    local.Write("koru3srv.ini", ini);
    Console console(local);
    QApplication::processEvents();
    const QTreeWidget& list = *console.Main->ListView1;
    EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0) << rooms << " rooms";
    EXPECT_EQ(list.columnWidth(0), 80);
    EXPECT_EQ(list.columnWidth(1), 100);
    // The color column must be at least as wide as the text "FFFFFF" in the list's font.
    EXPECT_GE(list.columnWidth(2), list.fontMetrics().horizontalAdvance("FFFFFF")) << rooms << " rooms";
  }
}

}  // namespace
}  // namespace koru::test
