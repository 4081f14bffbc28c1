/*
 * The console's main window, with a configuration tab and a registered-users tab. The constructor
 * builds both pages and then FormCreate runs. FormCreate opens and locks the user database, adds a
 * TUserItem row for each record, and only then reads koru3srv.ini into the fields; Loaded stays
 * false if the database fails. The user rows point at their records, and edits made through the
 * check boxes, the ChatOP box and the buttons change those records at once. The room, banner and
 * IP dialogs come later through SetDialogs, and their handlers do nothing while they are unset.
 * Closing asks whether to save, then writes the configuration and the database together or leaves
 * both unchanged.
 */
#include "mainwin.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDate>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTabWidget>
#include <QTime>
#include <QTreeWidget>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "NumEdit.h"
#include "ansi_qt.h"
#include "ansi_text.h"
#include "form_util.h"
#include "ipwin.h"
#include "modal.h"
#include "ole_date.h"
#include "profile_file.h"
#include "program_folder.h"
#include "roomwin.h"
#include "tools.h"
#include "urlwin.h"

namespace koru {
namespace {

// The column numbers of ListView3. ListView3Compare picks its order by them.
enum UserColumn { ucNickname = 0, ucRegisteredSince = 1, ucLastLogin = 2, ucChatOP = 3 };

// The regional long time format without the time zone: the stored times are
// local times that carry no zone.
QString LongTimeFormat(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (const QChar c : format) {
    if (c == QLatin1Char('\'')) quoted = !quoted;
    // Only an unquoted 't' is dropped. Literal text in quotes keeps its letters, and simplified
    // then removes the space left behind. For example, "HH:mm:ss t" becomes "HH:mm:ss".
    if (!quoted && c == QLatin1Char('t')) continue;
    result += c;
  }
  return result.simplified();
}

// A number field shows a setting's 32 bits unsigned, and its value is saved
// as the signed number of the same bits.
uint32_t FieldValueOf(int32_t setting) {
  // For example, a setting of -1 is shown as 4294967295, and SettingOf turns that value back into
  // -1.
  return static_cast<uint32_t>(setting);
}
int32_t SettingOf(const TNumEdit& field) {
  return static_cast<int32_t>(field.Value());
}

// Days between two dates, truncated toward zero, as a comparison result.
int CompareWholeDays(double a, double b) {
  // Differences of less than one day compare as equal. For example, 45000.9 and 45000.2 give 0,
  // while 45002.1 and 45000.9 give trunc(1.2) = 1.
  const double days = std::trunc(a - b);
  return days < 0 ? -1 : days > 0 ? 1 : 0;
}

int CompareBytes(const std::string& a, const std::string& b) {
  const int order = a.compare(b);  // unsigned bytes; a beginning comes first
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

QString DateTimeText(double oleDate) {
  // The years 100 to 9999, the span a date-time text can show.
  if (!(oleDate > -657435.0 && oleDate < 2958466.0)) return QString::number(oleDate);
  const std::tm t = LocalFromOleDate(oleDate);
  // tm_year counts from 1900 and tm_mon from 0.
  const QDate date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  const QTime time(t.tm_hour, t.tm_min, t.tm_sec);
  const QLocale locale;
  QString text = locale.toString(date, QLocale::ShortFormat);
  // A time of exactly midnight is left out, so a date stored without a time shows as the date
  // alone.
  if (time != QTime(0, 0)) text += QLatin1Char(' ') + locale.toString(time, LongTimeFormat(locale));
  return text;
}

// ---- the users list rows ------------------------------------------------

TUserItem::TUserItem(Tmainform& form, UserRecord& record) : form_(form), record_(&record) {}

bool TUserItem::operator<(const QTreeWidgetItem& other) const {
  // A row of another type falls back to Qt's text comparison. Every row AddUserRow makes is a
  // TUserItem.
  const auto* row = dynamic_cast<const TUserItem*>(&other);
  if (!row) return QTreeWidgetItem::operator<(other);
  // The column comes from the form rather than from Qt, so ListView3ColumnClick must store it
  // before it sorts.
  return form_.ListView3Compare(*this, *row, form_.SortColumn()) < 0;
}

// ---- creation -----------------------------------------------------------

Tmainform::Tmainform(const std::string& folder, QWidget* parent) : QWidget(parent), folder_(folder) {
  setObjectName(QStringLiteral("mainform"));
  setWindowTitle(kApplicationTitle);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(561, 409);
  setFont(ConsoleFont());

  PageControl1 = Place<QTabWidget>(this, "PageControl1", 8, 8, 545, 361);
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
  // addTab reparents each page into the tab widget.
  PageControl1->addTab(TabSheet1, QStringLiteral("Configuration"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Registered users"));
  PageControl1->setCurrentIndex(0);
  Button1 = Place<QPushButton>(this, "Button1", 480, 376, 73, 25, QStringLiteral("Close"));
  connect(Button1, &QPushButton::clicked, this, &Tmainform::Button1Click);

  BuildConfigurationPage();
  BuildUsersPage();
  // FormCreate runs last because it fills the widgets that the two Build functions create.
  FormCreate();
}

Tmainform::~Tmainform() {
  // This runs in the destructor body, before any member of Tmainform is destroyed and before
  // QWidget's destructor deletes the child lists.
  ListView3->clear();  // the rows refer to this window and to the records
}

void Tmainform::SetDialogs(Troomform* roomform, Turlform* urlform, Tipform* ipform) {
  // The dialogs are not owned here. They must outlive this window while it can still use them.
  roomform_ = roomform;
  urlform_ = urlform;
  ipform_ = ipform;
}

void Tmainform::BuildConfigurationPage() {
  QWidget* page = TabSheet1;

  GroupBox1 = Place<QGroupBox>(page, "GroupBox1", 8, 8, 257, 121, QStringLiteral("General"));
  Edit1 = Place<QLineEdit>(GroupBox1, "Edit1", 72, 18, 177, 21);
  NumEdit1 = Place<TNumEdit>(GroupBox1, "NumEdit1", 72, 43, 49, 21);
  NumEdit1->SetMaxLength(5);
  Edit2 = Place<QLineEdit>(GroupBox1, "Edit2", 176, 43, 73, 21);
  CheckBox1 =
      Place<QCheckBox>(GroupBox1, "CheckBox1", 8, 70, 172, 17, QStringLiteral("Limit number of user rooms"));
  NumEdit2 = Place<TNumEdit>(GroupBox1, "NumEdit2", 184, 68, 65, 21);
  Edit3 = Place<QLineEdit>(GroupBox1, "Edit3", 72, 93, 177, 21);
  PlaceLabel(GroupBox1, "Label1", QStringLiteral("Chatname:"), 8, 21, Edit1);
  PlaceLabel(GroupBox1, "Label2", QStringLiteral("Port:"), 8, 46, NumEdit1);
  PlaceLabel(GroupBox1, "Label3", QStringLiteral("Bind to:"), 128, 46, Edit2);
  PlaceLabel(GroupBox1, "Label4", QStringLiteral("CUI file:"), 8, 96, Edit3);

  GroupBox2 = Place<QGroupBox>(page, "GroupBox2", 272, 8, 257, 121, QStringLiteral("User settings"));
  NumEdit3 = Place<TNumEdit>(GroupBox2, "NumEdit3", 136, 18, 113, 21);
  NumEdit4 = Place<TNumEdit>(GroupBox2, "NumEdit4", 136, 43, 113, 21);
  CheckBox2 =
      Place<QCheckBox>(GroupBox2, "CheckBox2", 8, 70, 241, 17, QStringLiteral("Only registered users"));
  Button2 = Place<QPushButton>(GroupBox2, "Button2", 8, 90, 113, 25, QStringLiteral("Registration password"));
  Button3 = Place<QPushButton>(GroupBox2, "Button3", 136, 90, 113, 25, QStringLiteral("IPList"));
  PlaceLabel(GroupBox2, "Label5", QStringLiteral("Maximum number of users:"), 8, 21, NumEdit3);
  PlaceLabel(GroupBox2, "Label6", QStringLiteral("Timeout:"), 8, 46, NumEdit4);

  const auto setUpList = [](QTreeWidget* list, const QStringList& columns, const QList<int>& widths) {
    list->setColumnCount(static_cast<int>(columns.size()));
    list->setHeaderLabels(columns);
    for (int i = 0; i < widths.size(); ++i) list->setColumnWidth(i, widths[i]);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->header()->setSectionsClickable(false);
    list->header()->setSectionsMovable(false);
    list->setSortingEnabled(false);
  };

  GroupBox3 = Place<QGroupBox>(page, "GroupBox3", 8, 136, 257, 185, QStringLiteral("System rooms"));
  ListView1 = Place<QTreeWidget>(GroupBox3, "ListView1", 8, 18, 241, 137);
  setUpList(ListView1, {QStringLiteral("Name"), QStringLiteral("Topic"), QStringLiteral("Color")}, {80, 100});
  // ListView1 gives widths only to Name and Topic, so the fitter sizes Color alone.
  FitLastColumn(*ListView1);  // "Color" takes what "Name" and "Topic" leave
  Button4 = Place<QPushButton>(GroupBox3, "Button4", 194, 160, 17, 17, QStringLiteral("A"));
  Button5 = Place<QPushButton>(GroupBox3, "Button5", 213, 160, 17, 17, QStringLiteral("M"));
  Button6 = Place<QPushButton>(GroupBox3, "Button6", 232, 160, 17, 17, QStringLiteral("D"));

  GroupBox4 = Place<QGroupBox>(page, "GroupBox4", 272, 136, 257, 185, QStringLiteral("Banner settings"));
  ListView2 = Place<QTreeWidget>(GroupBox4, "ListView2", 8, 18, 241, 137);
  setUpList(ListView2, {QStringLiteral("Image URL"), QStringLiteral("Click URL")}, {120, 100});
  NumEdit5 = Place<TNumEdit>(GroupBox4, "NumEdit5", 64, 158, 49, 21);
  PlaceLabel(GroupBox4, "Label7", QStringLiteral("Interval:"), 8, 161, NumEdit5);
  Button7 = Place<QPushButton>(GroupBox4, "Button7", 194, 160, 17, 17, QStringLiteral("A"));
  Button8 = Place<QPushButton>(GroupBox4, "Button8", 213, 160, 17, 17, QStringLiteral("M"));
  Button9 = Place<QPushButton>(GroupBox4, "Button9", 232, 160, 17, 17, QStringLiteral("D"));

  for (QLineEdit* edit : {Edit1, Edit2, Edit3}) edit->setValidator(new AnsiTextValidator(edit));
  // Modify and Delete stay disabled until a row is selected. The SelectItem handlers switch them
  // on and off from then on.
  for (QPushButton* button : {Button5, Button6, Button8, Button9}) button->setEnabled(false);

  connect(Button2, &QPushButton::clicked, this, &Tmainform::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &Tmainform::Button3Click);
  connect(ListView1, &QTreeWidget::itemSelectionChanged, this, &Tmainform::ListView1SelectItem);
  connect(Button4, &QPushButton::clicked, this, &Tmainform::Button4Click);
  connect(Button5, &QPushButton::clicked, this, &Tmainform::Button5Click);
  connect(Button6, &QPushButton::clicked, this, &Tmainform::Button6Click);
  connect(ListView2, &QTreeWidget::itemSelectionChanged, this, &Tmainform::ListView2SelectItem);
  connect(Button7, &QPushButton::clicked, this, &Tmainform::Button7Click);
  connect(Button8, &QPushButton::clicked, this, &Tmainform::Button8Click);
  connect(Button9, &QPushButton::clicked, this, &Tmainform::Button9Click);
}

void Tmainform::BuildUsersPage() {
  QWidget* page = TabSheet2;
  UserSearch = Place<QLineEdit>(page, "UserSearch", 8, 8, 257, 21);
  UserSearch->setPlaceholderText(QStringLiteral("Search nickname"));
  UserSearch->setClearButtonEnabled(true);
  UserCount = Place<QLabel>(page, "UserCount", 272, 10, 257, 17);
  UserCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ListView3 = Place<QTreeWidget>(page, "ListView3", 8, 35, 521, 238);
  ListView3->setColumnCount(4);
  ListView3->setHeaderLabels({QStringLiteral("Nickname"), QStringLiteral("Registered since"),
                              QStringLiteral("Last logged in"), QStringLiteral("ChatOP")});
  ListView3->setColumnWidth(ucNickname, 100);
  ListView3->setColumnWidth(ucRegisteredSince, 150);
  ListView3->setColumnWidth(ucLastLogin, 150);
  ListView3->setRootIsDecorated(false);
  ListView3->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView3->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // ListView3ColumnClick does the sorting, so Qt's own sort-on-click stays off.
  ListView3->setSortingEnabled(false);  // sorted once per header click, no sort mark
  ListView3->header()->setSortIndicatorShown(false);
  ListView3->header()->setSectionsClickable(true);
  ListView3->header()->setSectionsMovable(false);

  CheckBox3 = Place<QCheckBox>(page, "CheckBox3", 8, 280, 57, 17, QStringLiteral("ChatOP"));
  Button10 = Place<QPushButton>(page, "Button10", 8, 304, 75, 25, QStringLiteral("Set password"));
  Button11 = Place<QPushButton>(page, "Button11", 88, 304, 75, 25, QStringLiteral("Delete"));
  for (QWidget* control :
       {static_cast<QWidget*>(CheckBox3), static_cast<QWidget*>(Button10), static_cast<QWidget*>(Button11)})
    control->setEnabled(false);

  // itemChanged is how a click on a row's check box reaches its record.
  connect(ListView3, &QTreeWidget::itemChanged, this, &Tmainform::ListView3Change);
  connect(ListView3->header(), &QHeaderView::sectionClicked, this, &Tmainform::ListView3ColumnClick);
  connect(ListView3, &QTreeWidget::itemSelectionChanged, this, &Tmainform::ListView3SelectItem);
  connect(CheckBox3, &QCheckBox::clicked, this, &Tmainform::CheckBox3Click);
  connect(Button10, &QPushButton::clicked, this, &Tmainform::Button10Click);
  connect(Button11, &QPushButton::clicked, this, &Tmainform::Button11Click);
  connect(UserSearch, &QLineEdit::textChanged, this, &Tmainform::UserSearchChange);
}

void Tmainform::FormCreate() {
  // The configuration is only read once the database is open and locked, and loaded_ is set only
  // after both steps succeed.
  if (!LoadUserDatabase()) return;
  configPath_ = FindInFolder(folder_, "koru3srv.ini");
  ShowConfiguration(ReadConfiguration(ProfileFile::Load(configPath_, kConsoleProfileLimits)));
  loaded_ = true;
}

// ---- the user database --------------------------------------------------

bool Tmainform::LoadUserDatabase() {
  databasePath_ = FindInFolder(folder_, "koru3srv.udb");
  // Held open under the same exclusive lock the server takes, until the save
  // or the end: whichever program comes second can't open the file.
  switch (UserList.Open(databasePath_)) {
    case UserDatabase::OpenResult::Opened:
      break;
    case UserDatabase::OpenResult::Unavailable:
      ShowMessageBox(nullptr, QMessageBox::Critical, QStringLiteral("Error while accessing the userdatabase"),
                     QStringLiteral("The userdatabase could either not be created or accessed.\r\n\r\n"
                                    "Please ensure KORU 3-Server is not running."),
                     QMessageBox::Ok);
      return false;
    case UserDatabase::OpenResult::Damaged:
      ShowMessageBox(nullptr, QMessageBox::Critical, QString(), QString(), QMessageBox::Ok);
      return false;
  }
  // Rows are added in the order of UserList.Records.
  for (const auto& record : UserList.Records()) AddUserRow(*record);
  ShowUserCount();
  return true;
}

void Tmainform::AddUserRow(UserRecord& record) {
  auto* row = new TUserItem(*this, record);
  row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  row->setText(ucNickname, FromAnsi(record.Nickname()));
  row->setText(ucRegisteredSince, DateTimeText(record.RegisteredSince()));
  row->setText(ucLastLogin,
               record.LastLogin() > 0.0 ? DateTimeText(record.LastLogin()) : QStringLiteral("Never"));
  row->setText(ucChatOP, record.ChatOP() ? QStringLiteral("yes") : QStringLiteral("no"));
  ListView3->addTopLevelItem(row);
  // The check state is set after the row is in the list, so itemChanged reaches ListView3Change.
  // The state matches the record, so the record is left unchanged.
  row->setCheckState(ucNickname, record.Enabled() ? Qt::Checked : Qt::Unchecked);
}

// ---- the configuration --------------------------------------------------

void Tmainform::ShowConfiguration(const Configuration& c) {
  Edit1->setText(FromAnsi(c.Chatname));
  NumEdit1->SetValue(FieldValueOf(c.Port));
  Edit2->setText(FromAnsi(c.BindTo));
  // Without a limit the field keeps its 0.
  CheckBox1->setChecked(c.MaxUserRooms >= 0);
  if (c.MaxUserRooms >= 0) NumEdit2->SetValue(FieldValueOf(c.MaxUserRooms));
  Edit3->setText(FromAnsi(c.CuiFile));
  // The registration password is kept only as its digest, and the window never shows it.
  RegistrationDigest = c.RegistrationDigest;
  CheckBox2->setChecked(c.OnlyRegistered);
  NumEdit3->SetValue(FieldValueOf(c.MaxUsers));
  IPListText = FromAnsi(c.IPList);
  NumEdit4->SetValue(FieldValueOf(c.Timeout));
  // The rows are appended to the lists, which are empty because this runs once, from FormCreate.
  for (const SystemRoom& room : c.SystemRooms)
    AddRoomRow(FromAnsi(room.Name), FromAnsi(room.Topic), FromAnsi(room.Colour));
  NumEdit5->SetValue(FieldValueOf(c.UpdateInterval));
  for (const Banner& banner : c.Banners) AddBannerRow(FromAnsi(banner.ImageUrl), FromAnsi(banner.ClickUrl));
}

Configuration Tmainform::ConfigurationShown() const {
  Configuration c;
  c.Chatname = AnsiOf(Edit1->text());
  c.Port = SettingOf(*NumEdit1);
  c.BindTo = AnsiOf(Edit2->text());
  // An unchecked box saves -1, which ShowConfiguration reads back as no limit.
  c.MaxUserRooms = CheckBox1->isChecked() ? SettingOf(*NumEdit2) : -1;
  c.CuiFile = AnsiOf(Edit3->text());
  c.RegistrationDigest = RegistrationDigest;
  c.OnlyRegistered = CheckBox2->isChecked();
  c.MaxUsers = SettingOf(*NumEdit3);
  c.IPList = AnsiOf(IPListText);
  c.Timeout = SettingOf(*NumEdit4);
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = ListView1->topLevelItem(i);
    // Each row is stored from its Name (column 0), Color (column 2) and Topic (column 1) texts.
    c.SystemRooms.push_back({AnsiOf(row->text(0)), AnsiOf(row->text(2)), AnsiOf(row->text(1))});
  }
  c.UpdateInterval = SettingOf(*NumEdit5);
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = ListView2->topLevelItem(i);
    c.Banners.push_back({AnsiOf(row->text(0)), AnsiOf(row->text(1))});
  }
  return c;
}

void Tmainform::ReportWriteFailure(const std::string& path, int error) {
  ShowMessageBox(
      this, QMessageBox::Critical, kApplicationTitle,
      QStringLiteral("Unable to write to %1: %2.\r\n\r\nNothing was saved; both files are as they were.")
          .arg(FromAnsi(path), QString::fromLocal8Bit(std::strerror(error))),
      QMessageBox::Ok);
}

// ---- closing ------------------------------------------------------------

void Tmainform::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  // FormCloseQuery decides. Cancel, or a save that fails, keeps the window open.
  FormCloseQuery(canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  event->accept();
}

void Tmainform::FormCloseQuery(bool& canClose) {
  const auto answer = ShowMessageBox(this, QMessageBox::Question, QStringLiteral("Saving modifications"),
                                     QStringLiteral("Do you want to save any changed settings?"),
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Cancel) {
    canClose = false;
    return;
  }
  // Any answer except Yes and Cancel closes the window without writing either file.
  if (answer != QMessageBox::Yes) {
    canClose = true;
    return;
  }
  // Both files or neither: the configuration is written beside its file
  // first (a folder that takes no new file, or a read-only file, stops the
  // save here), then the user database in place, then the configuration
  // replaces its file; a database write that fails puts its old bytes back,
  // and so does a configuration that can't replace its file. The database
  // stays open (and locked) until everything is written, so that after a
  // failed write the window stays open on files no server can have taken
  // meanwhile.
  canClose = false;
  std::optional<PendingSave> config = PrepareConfiguration(ConfigurationShown(), configPath_);
  // errno is read straight away, before any other call can change it.
  if (!config) return ReportWriteFailure(configPath_, errno);
  if (!UserList.Save()) return ReportWriteFailure(databasePath_, errno);
  if (!config->Commit()) {
    // The error is kept before RestoreBeforeSave, whose own calls could change errno.
    const int error = errno;
    UserList.RestoreBeforeSave();
    return ReportWriteFailure(configPath_, error);
  }
  // The lock is released only after both files are written.
  UserList.Close();
  canClose = true;
}

void Tmainform::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first showing centres the window, so showing it again, for example after a minimise,
  // leaves it where the user put it.
  if (!shownOnce_) CentreOnScreen(*this);
  shownOnce_ = true;
}

void Tmainform::Button1Click() {
  close();
}

// ---- registration password and IP list ----------------------------------

std::optional<int32_t> Tmainform::AskPasswordDigest(const QString& caption, const QString& prompt) {
  const auto password = AskMaskedText(this, caption, prompt);
  // A cancelled prompt gives no digest, and the caller keeps the stored one.
  if (!password) return std::nullopt;
  // ToAnsi fails for characters that the stored byte form can't hold. In that case the password is
  // refused rather than stored changed.
  const auto bytes = ToAnsi(*password);
  if (!bytes) {
    ShowMessageBox(this, QMessageBox::Warning, kApplicationTitle,
                   QStringLiteral("The password holds characters that can't be stored. It was not changed."),
                   QMessageBox::Ok);
    return std::nullopt;
  }
  return TextDigest(*bytes);
}

void Tmainform::Button2Click() {
  const auto digest = AskPasswordDigest(QStringLiteral("Registration password"),
                                        QStringLiteral("Please enter the registration password."));
  if (digest) RegistrationDigest = *digest;
}

void Tmainform::Button3Click() {
  if (!ipform_) return;
  // EditIPList rewrites its argument even when cancelled, so it works on a copy that is kept only
  // after OK.
  QString listText = IPListText;
  if (ipform_->EditIPList(listText)) IPListText = listText;
}

// ---- system rooms -------------------------------------------------------

void Tmainform::AddRoomRow(const QString& name, const QString& topic, const QString& colour) {
  auto* row = new QTreeWidgetItem(ListView1, QStringList{name, topic, colour});
  row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

void Tmainform::ListView1SelectItem() {
  const bool selected = !ListView1->selectedItems().isEmpty();
  Button5->setEnabled(selected);
  Button6->setEnabled(selected);
}

void Tmainform::Button4Click() {
  if (!roomform_) return;
  // A new room starts with an empty name and topic and the colour text FFFFFF.
  QString name, topic, colour = QStringLiteral("FFFFFF");
  if (!roomform_->EditRoom(name, topic, colour)) return;
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
    if (SameName(AnsiOf(ListView1->topLevelItem(i)->text(0)), AnsiOf(name))) return;  // listed already
  AddRoomRow(name, topic, colour);
}

void Tmainform::Button5Click() {
  const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
  if (!roomform_ || selected.isEmpty()) return;
  QTreeWidgetItem* row = selected.first();
  QString name = row->text(0), topic = row->text(1), colour = row->text(2);
  if (!roomform_->EditRoom(name, topic, colour)) return;
  // The edited room keeps its place in the list.
  row->setText(0, name);
  row->setText(1, topic);
  row->setText(2, colour);
}

void Tmainform::Button6Click() {
  const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
  if (selected.isEmpty()) return;
  delete selected.first();
  // Clearing the selection stops a neighbour from staying selected. The handler is then called by
  // hand so that Modify and Delete are disabled.
  ListView1->clearSelection();
  ListView1SelectItem();
}

// ---- banners ------------------------------------------------------------

void Tmainform::AddBannerRow(const QString& imageUrl, const QString& clickUrl) {
  auto* row = new QTreeWidgetItem(ListView2, QStringList{imageUrl, clickUrl});
  row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

void Tmainform::ListView2SelectItem() {
  const bool selected = !ListView2->selectedItems().isEmpty();
  Button8->setEnabled(selected);
  Button9->setEnabled(selected);
}

void Tmainform::Button7Click() {
  if (!urlform_) return;
  QString imageUrl, targetUrl;
  // A cancelled dialog adds nothing. A confirmed one appends the banner at the end of the list.
  if (urlform_->EditBanner(imageUrl, targetUrl)) AddBannerRow(imageUrl, targetUrl);
}

void Tmainform::Button8Click() {
  const QList<QTreeWidgetItem*> selected = ListView2->selectedItems();
  if (!urlform_ || selected.isEmpty()) return;
  QTreeWidgetItem* row = selected.first();
  QString imageUrl = row->text(0), targetUrl = row->text(1);
  if (!urlform_->EditBanner(imageUrl, targetUrl)) return;
  row->setText(0, imageUrl);
  row->setText(1, targetUrl);
}

void Tmainform::Button9Click() {
  const QList<QTreeWidgetItem*> selected = ListView2->selectedItems();
  if (selected.isEmpty()) return;
  delete selected.first();
  // This works the same way as Button6Click for the banner list.
  ListView2->clearSelection();
  ListView2SelectItem();
}

// ---- registered users ---------------------------------------------------

TUserItem* Tmainform::SelectedUser() const {
  const QList<QTreeWidgetItem*> selected = ListView3->selectedItems();
  // The static_cast is only valid because AddUserRow makes every row of ListView3 as a TUserItem.
  return selected.isEmpty() ? nullptr : static_cast<TUserItem*>(selected.first());
}

void Tmainform::ListView3Change(QTreeWidgetItem* item, int) {
  // A row's check box shows its record's Enabled flag, so a check box that
  // differs from the flag is one the user changed. Any other change of a row
  // (and the loading, which sets the boxes from the flags) leaves the record,
  // also one whose flag holds another non-zero value than 1.
  if (!item) return;
  UserRecord& record = static_cast<TUserItem*>(item)->Record();
  const bool checked = item->checkState(ucNickname) == Qt::Checked;
  if (checked != record.Enabled()) record.SetEnabled(checked);
}

void Tmainform::ListView3ColumnClick(int column) {
  // sortColumn_ is set first because TUserItem::operator< reads it while sortItems runs.
  sortColumn_ = column;
  // Every click sorts in ascending order, so clicking the same header again gives the same order.
  ListView3->sortItems(column, Qt::AscendingOrder);
}

int Tmainform::ListView3Compare(const TUserItem& a, const TUserItem& b, int column) const {
  const UserRecord& x = a.Record();
  const UserRecord& y = b.Record();
  switch (column) {
    case ucNickname:
      // The nickname order is the byte order of the stored names, not of the text shown.
      return CompareBytes(x.Nickname(), y.Nickname());
    case ucRegisteredSince:
      return CompareWholeDays(x.RegisteredSince(), y.RegisteredSince());
    case ucLastLogin:
      return CompareWholeDays(x.LastLogin(), y.LastLogin());
    case ucChatOP:
      // Users who are not ChatOP come before those who are.
      return static_cast<int>(x.ChatOP()) - static_cast<int>(y.ChatOP());
    default:
      return 0;
  }
}

void Tmainform::ListView3SelectItem() {
  TUserItem* row = SelectedUser();
  if (row) {
    CheckBox3->setChecked(row->Record().ChatOP());
    // setChecked does not emit clicked, so CheckBox3Click is called here to write the shown state
    // to the record and refresh the row's yes/no text.
    CheckBox3Click();
  }
  // With no selection the box keeps its last state but is disabled.
  CheckBox3->setEnabled(row != nullptr);
  Button10->setEnabled(row != nullptr);
  Button11->setEnabled(row != nullptr);
}

void Tmainform::CheckBox3Click() {
  TUserItem* row = SelectedUser();
  if (!row) return;
  // Only a click by the user, or the call from ListView3SelectItem, reaches this. The record
  // changes at once and is written when the window closes with Yes.
  row->Record().SetChatOP(CheckBox3->isChecked());
  row->setText(ucChatOP, CheckBox3->isChecked() ? QStringLiteral("yes") : QStringLiteral("no"));
}

void Tmainform::Button10Click() {
  TUserItem* row = SelectedUser();
  if (!row) return;
  // A cancelled or refused password leaves the user's stored digest unchanged.
  const auto digest = AskPasswordDigest(QStringLiteral("Password"),
                                        QStringLiteral("Please enter the password for the selected user."));
  if (digest) row->Record().SetPasswordDigest(*digest);
}

void Tmainform::ShowUserCount() {
  const int total = ListView3->topLevelItemCount();
  int shown = 0;
  // Rows hidden by the search are not counted as shown.
  for (int i = 0; i < total; ++i) shown += ListView3->topLevelItem(i)->isHidden() ? 0 : 1;
  const QLocale locale;
  // For example, a search that leaves 3 of 120 rows visible shows "3 of 120 users". The numbers
  // are written with the locale's digit grouping.
  UserCount->setText(
      shown == total ? QStringLiteral("%1 users").arg(locale.toString(total))
                     : QStringLiteral("%1 of %2 users").arg(locale.toString(shown), locale.toString(total)));
}

// The rows whose nickname holds the search text, in any letter case (the
// server's rule for names); the others are hidden, and a hidden row loses
// the selection.
void Tmainform::UserSearchChange() {
  // A search text that has no ANSI form can't be part of any stored nickname.
  const std::optional<std::string> wanted = Utf8ToAnsi(UserSearch->text().toStdString());
  const std::string folded = wanted ? FoldName(*wanted) : std::string("\x01\x02");  // matches nothing
  for (int i = 0; i < ListView3->topLevelItemCount(); ++i) {
    auto* row = static_cast<TUserItem*>(ListView3->topLevelItem(i));
    // An empty search matches every row and shows the whole list.
    const bool match = folded.empty() || FoldName(row->Record().Nickname()).find(folded) != std::string::npos;
    row->setHidden(!match);
    if (!match && row->isSelected()) row->setSelected(false);
  }
  ShowUserCount();
  // The selection may have just been dropped, so the ChatOP box and the buttons are updated again.
  ListView3SelectItem();
}

void Tmainform::Button11Click() {
  TUserItem* row = SelectedUser();
  if (!row) return;
  const auto answer = ShowMessageBox(
      this, QMessageBox::Question, QStringLiteral("Delete"),
      QStringLiteral("Do you really want to delete %1 from the user database?").arg(row->text(0)),
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // The record is reached through the row, so it is taken first. The row is deleted before Remove
  // so that no row is left pointing at a removed record.
  const UserRecord& record = row->Record();
  delete row;
  UserList.Remove(record);
  ListView3->clearSelection();
  ListView3SelectItem();
  // The count is updated after the row is gone, so it shows the smaller total.
  ShowUserCount();
}

}  // namespace koru
