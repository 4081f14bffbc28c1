// The main window: the "Configuration" page for koru3srv.ini and the
// "Registered users" page for koru3srv.udb. Nothing is written while the
// program runs; every change is saved, after one question, on closing.
#pragma once

#include <QTreeWidgetItem>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include "configuration.h"
#include "user_database.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace koru {

class TNumEdit;
class Tipform;
class Troomform;
class Turlform;
class Tmainform;

// A row of the users list: it knows its record, and sorts by the window's
// comparison of the last clicked column.
class TUserItem : public QTreeWidgetItem {
 public:
  TUserItem(Tmainform& form, UserRecord& record);
  UserRecord& Record() const { return *record_; }
  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  Tmainform& form_;
  UserRecord* record_;
};

class Tmainform : public QWidget {
  Q_OBJECT

 public:
  // Builds the window for the files in folder (ending in "/") and runs FormCreate.
  explicit Tmainform(const std::string& folder, QWidget* parent = nullptr);
  ~Tmainform() override;

  // False when FormCreate stopped at the user database: the program then ends
  // without showing the window.
  bool Loaded() const { return loaded_; }

  // The dialogs, created once after this window and reused for every call.
  void SetDialogs(Troomform* roomform, Turlform* urlform, Tipform* ipform);

  const std::string& ConfigPath() const { return configPath_; }
  const std::string& DatabasePath() const { return databasePath_; }

  // Digest of the registration password; 0 when none is set.
  int32_t RegistrationDigest = 0;
  // The value of Users / IPList, edited only through the IP list dialog.
  QString IPListText;
  // The user database, open and locked from FormCreate until the save or the end.
  UserDatabase UserList;

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QPushButton* Button1;
  // Configuration page.
  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QGroupBox* GroupBox3;
  QGroupBox* GroupBox4;
  QLineEdit* Edit1;
  TNumEdit* NumEdit1;
  QLineEdit* Edit2;
  QCheckBox* CheckBox1;
  TNumEdit* NumEdit2;
  QLineEdit* Edit3;
  TNumEdit* NumEdit3;
  TNumEdit* NumEdit4;
  QCheckBox* CheckBox2;
  QPushButton* Button2;
  QPushButton* Button3;
  QTreeWidget* ListView1;
  QPushButton* Button4;
  QPushButton* Button5;
  QPushButton* Button6;
  QTreeWidget* ListView2;
  TNumEdit* NumEdit5;
  QPushButton* Button7;
  QPushButton* Button8;
  QPushButton* Button9;
  // Registered users page.
  QLineEdit* UserSearch;  // filters the rows by nickname (any letter case)
  QLabel* UserCount;      // "12 of 1,204 users"
  QTreeWidget* ListView3;
  QCheckBox* CheckBox3;
  QPushButton* Button10;
  QPushButton* Button11;

  // The users list comparison of two rows by a column: negative puts a first.
  int ListView3Compare(const TUserItem& a, const TUserItem& b, int column) const;
  // The column of the last header click.
  int SortColumn() const { return sortColumn_; }

 public slots:
  void FormCreate();
  void FormCloseQuery(bool& canClose);
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void ListView1SelectItem();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void ListView2SelectItem();
  void Button7Click();
  void Button8Click();
  void Button9Click();
  void ListView3Change(QTreeWidgetItem* item, int column);
  void ListView3ColumnClick(int column);
  void ListView3SelectItem();
  void CheckBox3Click();
  void Button10Click();
  void Button11Click();
  void UserSearchChange();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildConfigurationPage();
  void BuildUsersPage();
  bool LoadUserDatabase();
  void ShowConfiguration(const Configuration& config);
  Configuration ConfigurationShown() const;
  void AddUserRow(UserRecord& record);
  void AddRoomRow(const QString& name, const QString& topic, const QString& colour);
  void AddBannerRow(const QString& imageUrl, const QString& clickUrl);
  TUserItem* SelectedUser() const;
  // The password prompt of both pages: the digest of the text entered, or
  // nothing when cancelled or when the text can't be stored.
  std::optional<int32_t> AskPasswordDigest(const QString& caption, const QString& prompt);
  void ReportWriteFailure(const std::string& path, int error);
  void ShowUserCount();

  std::string folder_;
  std::string configPath_;
  std::string databasePath_;
  bool loaded_ = false;
  bool shownOnce_ = false;
  int sortColumn_ = 0;
  Troomform* roomform_ = nullptr;
  Turlform* urlform_ = nullptr;
  Tipform* ipform_ = nullptr;
};

// Date and time as the users list shows them: the short date of the regional
// settings, a blank and their long time; the date alone at midnight.
QString DateTimeText(double oleDate);

}  // namespace koru
