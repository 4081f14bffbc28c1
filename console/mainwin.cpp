#include "mainwin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <cmath>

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

constexpr char kGeneral[] = "General";
constexpr char kUsers[] = "Users";
constexpr char kSystemRooms[] = "System rooms";
constexpr char kBanners[] = "Banners";
constexpr char kUpdateInterval[] = "Update interval";

enum UserColumn { ucNickname = 0, ucRegisteredSince = 1, ucLastLogin = 2, ucChatOP = 3 };

// The regional long time format without the time zone: the stored times are
// local times that carry no zone.
QString LongTimeFormat(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (const QChar c : format) {
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (!quoted && c == QLatin1Char('t')) continue;
    result += c;
  }
  return result.simplified();
}

// The window's numbers are written as the signed number of the same 32 bits.
std::string NumberText(uint32_t value) {
  return std::to_string(static_cast<int32_t>(value));
}

// "Update interval" is read as a decimal number only; anything else gives 0.
uint32_t DecimalValue(const std::string& text) {
  const auto firstNonBlank = text.find_first_not_of(' ');
  if (firstNonBlank != std::string::npos && text[firstNonBlank] == '$') return 0;
  return static_cast<uint32_t>(ParseNumber(text).value_or(0));
}

// Days between two dates, truncated toward zero, as a comparison result.
int CompareWholeDays(double a, double b) {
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
  const QDate date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  const QTime time(t.tm_hour, t.tm_min, t.tm_sec);
  const QLocale locale;
  QString text = locale.toString(date, QLocale::ShortFormat);
  if (time != QTime(0, 0)) text += QLatin1Char(' ') + locale.toString(time, LongTimeFormat(locale));
  return text;
}

// ---- the users list rows ------------------------------------------------

TUserItem::TUserItem(Tmainform& form, UserRecord& record) : form_(form), record_(&record) {}

void TUserItem::setData(int column, int role, const QVariant& value) {
  form_.ListView3Changing(this);
  QTreeWidgetItem::setData(column, role, value);
}

bool TUserItem::operator<(const QTreeWidgetItem& other) const {
  const auto* row = dynamic_cast<const TUserItem*>(&other);
  if (!row) return QTreeWidgetItem::operator<(other);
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
  PageControl1->addTab(TabSheet1, QStringLiteral("Configuration"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Registered users"));
  PageControl1->setCurrentIndex(0);
  Button1 = Place<QPushButton>(this, "Button1", 480, 376, 73, 25, QStringLiteral("Close"));
  connect(Button1, &QPushButton::clicked, this, &Tmainform::Button1Click);

  BuildConfigurationPage();
  BuildUsersPage();
  FormCreate();
}

Tmainform::~Tmainform() {
  FormDestroy();
  ListView3->clear();  // the rows refer to this window and to the records
}

void Tmainform::SetDialogs(Troomform* roomform, Turlform* urlform, Tipform* ipform) {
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
  ListView3 = Place<QTreeWidget>(page, "ListView3", 8, 8, 521, 265);
  ListView3->setColumnCount(4);
  ListView3->setHeaderLabels({QStringLiteral("Nickname"), QStringLiteral("Registered since"),
                              QStringLiteral("Last logged in"), QStringLiteral("ChatOP")});
  ListView3->setColumnWidth(ucNickname, 100);
  ListView3->setColumnWidth(ucRegisteredSince, 150);
  ListView3->setColumnWidth(ucLastLogin, 150);
  ListView3->setRootIsDecorated(false);
  ListView3->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView3->setEditTriggers(QAbstractItemView::NoEditTriggers);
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

  connect(ListView3, &QTreeWidget::itemChanged, this, &Tmainform::ListView3Change);
  connect(ListView3->header(), &QHeaderView::sectionClicked, this, &Tmainform::ListView3ColumnClick);
  connect(ListView3, &QTreeWidget::itemSelectionChanged, this, &Tmainform::ListView3SelectItem);
  connect(CheckBox3, &QCheckBox::clicked, this, &Tmainform::CheckBox3Click);
  connect(Button10, &QPushButton::clicked, this, &Tmainform::Button10Click);
  connect(Button11, &QPushButton::clicked, this, &Tmainform::Button11Click);
}

void Tmainform::FormCreate() {
  Tag = 1;
  if (!LoadUserDatabase()) return;
  LoadConfiguration();
  loaded_ = true;
  Tag = 0;
}

// ---- the user database --------------------------------------------------

bool Tmainform::LoadUserDatabase() {
  databasePath_ = FindInFolder(folder_, "koru3srv.udb");
  // Held open under the same exclusive lock the server takes, until the save
  // or the end: whichever program comes second can't open the file.
  if (!database_.Open(databasePath_)) {
    ShowMessageBox(nullptr, QMessageBox::Critical, QStringLiteral("Error while accessing the userdatabase"),
                   QStringLiteral("The userdatabase could either not be created or accessed.\r\n\r\n"
                                  "Please ensure KORU 3-Server is not running."),
                   QMessageBox::Ok);
    return false;
  }
  const int64_t size = database_.Size();
  if (size < 0 || size % static_cast<int64_t>(kUserRecordSize) != 0) {
    ShowMessageBox(nullptr, QMessageBox::Critical, QString(), QString(), QMessageBox::Ok);
    database_.Close();
    return false;
  }
  uint8_t bytes[kUserRecordSize];
  for (int64_t offset = 0;; offset += static_cast<int64_t>(kUserRecordSize)) {
    if (database_.ReadAt(offset, bytes, kUserRecordSize) < static_cast<int64_t>(kUserRecordSize)) break;
    auto record = std::make_unique<UserRecord>(UserRecord::FromBytes(bytes));
    if (record->IsFree()) continue;  // free slots are dropped: a save closes the gaps
    UserList.push_back(std::move(record));
    AddUserRow(*UserList.back());
  }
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
  row->setCheckState(ucNickname, record.Enabled() ? Qt::Checked : Qt::Unchecked);
}

bool Tmainform::SaveUserDatabase() {
  if (!database_.IsOpen()) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(UserList.size() * kUserRecordSize);
  for (const auto& record : UserList)
    bytes.insert(bytes.end(), record->bytes().begin(), record->bytes().end());
  // The records first, then the cut behind them: the file is never left empty
  // on the way.
  if (!bytes.empty() && !database_.WriteAt(0, bytes.data(), bytes.size())) return false;
  return database_.Truncate(static_cast<int64_t>(bytes.size())) && database_.Sync();
}

// ---- the configuration --------------------------------------------------

void Tmainform::LoadConfiguration() {
  configPath_ = FindInFolder(folder_, "koru3srv.ini");
  const ProfileFile ini = ProfileFile::Load(configPath_, kConsoleProfileLimits);

  Edit1->setText(FromAnsi(ini.ReadText(kGeneral, "Chatname", "")));
  NumEdit1->SetValue(static_cast<uint32_t>(ini.ReadInteger(kGeneral, "Port", 1995)));
  Edit2->setText(FromAnsi(ini.ReadText(kGeneral, "BindTo", "*")));
  const int32_t roomLimit = ini.ReadInteger(kGeneral, "Maximum number of user rooms", -1);
  CheckBox1->setChecked(roomLimit >= 0);
  if (roomLimit >= 0) NumEdit2->SetValue(static_cast<uint32_t>(roomLimit));
  Edit3->setText(FromAnsi(ini.ReadText(kGeneral, "CUI file", "")));
  RegistrationDigest = ini.ReadInteger(kUsers, "Registration password", 0);
  CheckBox2->setChecked(ini.ReadBool(kUsers, "Only registered users", false));
  NumEdit3->SetValue(static_cast<uint32_t>(ini.ReadInteger(kUsers, "Maximum number of users", 0)));
  IPListText = FromAnsi(ini.ReadText(kUsers, "IPList", ""));
  NumEdit4->SetValue(static_cast<uint32_t>(ini.ReadInteger(kUsers, "Timeout", 0)));

  for (const std::string& key : ini.SectionKeys(kSystemRooms)) {
    const std::string value = ini.ReadText(kSystemRooms, key, "");
    // The colour is the text before a comma that is the 7th character; the
    // topic is whatever follows that first comma.
    const std::size_t comma = value.find(',');
    const std::size_t p = comma == std::string::npos ? value.size() + 1 : comma + 1;
    const std::string colour = p == 7 ? value.substr(0, 6) : std::string();
    const std::string topic = p < value.size() ? value.substr(p) : std::string();
    AddRoomRow(FromAnsi(key), FromAnsi(topic), FromAnsi(colour));
  }

  bool intervalFound = false;
  for (const std::string& key : ini.SectionKeys(kBanners)) {
    const std::string value = ini.ReadText(kBanners, key, "");
    if (SameName(key, kUpdateInterval)) {
      // The first such line gives the interval; none of them is a banner.
      if (!intervalFound) NumEdit5->SetValue(DecimalValue(value));
      intervalFound = true;
      continue;
    }
    AddBannerRow(FromAnsi(key), FromAnsi(value));
  }
}

void Tmainform::ReportWriteFailure(const std::string& path) {
  ShowMessageBox(this, QMessageBox::Critical, kApplicationTitle,
                 QStringLiteral("Unable to write to %1").arg(FromAnsi(path)), QMessageBox::Ok);
}

bool Tmainform::SaveConfiguration() {
  // The keys are written one by one, each by its own write that replaces the
  // file; the sections General and Users are updated key by key and every
  // other key and section of the file stays as it is.
  struct stat info {};
  if (stat(configPath_.c_str(), &info) == 0) {
    const int fd = ::open(configPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !S_ISREG(info.st_mode)) {  // a file that can't be read can't be updated either
      if (fd >= 0) ::close(fd);
      ReportWriteFailure(configPath_);
      return false;
    }
    ::close(fd);
  }
  ProfileFile ini = ProfileFile::Load(configPath_, kConsoleProfileLimits);
  const auto write = [&](const char* section, const std::string& key, const std::string& value) {
    ini.Write(section, key, value);
    if (ini.Save(configPath_)) return true;
    ReportWriteFailure(configPath_);
    return false;
  };
  const auto erase = [&](const char* section) {
    ini.EraseSection(section);
    if (ini.Save(configPath_)) return true;
    ReportWriteFailure(configPath_);
    return false;
  };

  if (!write(kGeneral, "Chatname", AnsiOf(Edit1->text())) ||
      !write(kGeneral, "Port", NumberText(NumEdit1->Value())) ||
      !write(kGeneral, "BindTo", AnsiOf(Edit2->text())) ||
      !write(kGeneral, "Maximum number of user rooms",
             CheckBox1->isChecked() ? NumberText(NumEdit2->Value()) : std::string("-1")) ||
      !write(kGeneral, "CUI file", AnsiOf(Edit3->text())) ||
      !write(kUsers, "Registration password", std::to_string(RegistrationDigest)) ||
      !write(kUsers, "Only registered users", CheckBox2->isChecked() ? "1" : "0") ||
      !write(kUsers, "Maximum number of users", NumberText(NumEdit3->Value())) ||
      !write(kUsers, "IPList", AnsiOf(IPListText)) ||
      !write(kUsers, "Timeout", NumberText(NumEdit4->Value())))
    return false;

  if (!erase(kSystemRooms)) return false;
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = ListView1->topLevelItem(i);
    if (!write(kSystemRooms, AnsiOf(row->text(0)), AnsiOf(row->text(2)) + "," + AnsiOf(row->text(1))))
      return false;
  }

  if (!erase(kBanners) || !write(kBanners, kUpdateInterval, NumberText(NumEdit5->Value()))) return false;
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = ListView2->topLevelItem(i);
    if (!write(kBanners, AnsiOf(row->text(0)), AnsiOf(row->text(1)))) return false;
  }
  return true;  // every write is on disk already
}

// ---- closing ------------------------------------------------------------

void Tmainform::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  FormCloseQuery(canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  FormClose();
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
  if (answer != QMessageBox::Yes) {
    canClose = true;
    return;
  }
  // The user database first, then the configuration. The database stays open
  // (and locked) until everything is written, so that after a failed write
  // the window stays open on files no server can have taken meanwhile.
  if (!SaveUserDatabase()) {
    ReportWriteFailure(databasePath_);
    canClose = false;
    return;
  }
  if (!SaveConfiguration()) {
    canClose = false;
    return;
  }
  database_.Close();
  canClose = true;
}

void Tmainform::FormClose() {}
void Tmainform::FormShow() {}
void Tmainform::FormDestroy() {}

void Tmainform::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shownOnce_) CentreOnScreen(*this);
  shownOnce_ = true;
  FormShow();
}

void Tmainform::Button1Click() {
  close();
}

// ---- registration password and IP list ----------------------------------

void Tmainform::Button2Click() {
  const auto password = AskMaskedText(this, QStringLiteral("Registration password"),
                                      QStringLiteral("Please enter the registration password."));
  if (!password) return;
  const auto bytes = ToAnsi(*password);
  if (!bytes) {
    ShowMessageBox(this, QMessageBox::Warning, kApplicationTitle,
                   QStringLiteral("The password holds characters that can't be stored. It was not changed."),
                   QMessageBox::Ok);
    return;
  }
  RegistrationDigest = TextDigest(*bytes);
}

void Tmainform::Button3Click() {
  if (!ipform_) return;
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
  row->setText(0, name);
  row->setText(1, topic);
  row->setText(2, colour);
}

void Tmainform::Button6Click() {
  const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
  if (selected.isEmpty()) return;
  delete selected.first();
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
  ListView2->clearSelection();
  ListView2SelectItem();
}

// ---- registered users ---------------------------------------------------

TUserItem* Tmainform::SelectedUser() const {
  const QList<QTreeWidgetItem*> selected = ListView3->selectedItems();
  return selected.isEmpty() ? nullptr : static_cast<TUserItem*>(selected.first());
}

void Tmainform::ListView3Changing(QTreeWidgetItem* item) {
  if (item) CheckedBeforeChange = item->checkState(ucNickname) == Qt::Checked;
}

void Tmainform::ListView3Change(QTreeWidgetItem* item, int) {
  if (!item) return;
  const bool checked = item->checkState(ucNickname) == Qt::Checked;
  if (checked == CheckedBeforeChange || Tag == 1) return;
  static_cast<TUserItem*>(item)->Record().SetEnabled(checked);
}

void Tmainform::ListView3ColumnClick(int column) {
  sortColumn_ = column;
  ListView3->sortItems(column, Qt::AscendingOrder);
}

int Tmainform::ListView3Compare(const TUserItem& a, const TUserItem& b, int column) const {
  const UserRecord& x = a.Record();
  const UserRecord& y = b.Record();
  switch (column) {
    case ucNickname:
      return CompareBytes(x.Nickname(), y.Nickname());
    case ucRegisteredSince:
      return CompareWholeDays(x.RegisteredSince(), y.RegisteredSince());
    case ucLastLogin:
      return CompareWholeDays(x.LastLogin(), y.LastLogin());
    case ucChatOP:
      return static_cast<int>(x.ChatOP()) - static_cast<int>(y.ChatOP());
    default:
      return 0;
  }
}

void Tmainform::ListView3SelectItem() {
  TUserItem* row = SelectedUser();
  if (row) {
    CheckBox3->setChecked(row->Record().ChatOP());
    CheckBox3Click();
  }
  CheckBox3->setEnabled(row != nullptr);
  Button10->setEnabled(row != nullptr);
  Button11->setEnabled(row != nullptr);
}

void Tmainform::CheckBox3Click() {
  TUserItem* row = SelectedUser();
  if (!row) return;
  row->Record().SetChatOP(CheckBox3->isChecked());
  row->setText(ucChatOP, CheckBox3->isChecked() ? QStringLiteral("yes") : QStringLiteral("no"));
}

void Tmainform::Button10Click() {
  TUserItem* row = SelectedUser();
  if (!row) return;
  const auto password = AskMaskedText(this, QStringLiteral("Password"),
                                      QStringLiteral("Please enter the password for the selected user."));
  if (!password) return;
  const auto bytes = ToAnsi(*password);
  if (!bytes) {
    ShowMessageBox(this, QMessageBox::Warning, kApplicationTitle,
                   QStringLiteral("The password holds characters that can't be stored. It was not changed."),
                   QMessageBox::Ok);
    return;
  }
  row->Record().SetPasswordDigest(TextDigest(*bytes));
}

void Tmainform::Button11Click() {
  TUserItem* row = SelectedUser();
  if (!row) return;
  const auto answer = ShowMessageBox(
      this, QMessageBox::Question, QStringLiteral("Delete"),
      QStringLiteral("Do you really want to delete %1 from the user database?").arg(row->text(0)),
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  const UserRecord* record = &row->Record();
  delete row;
  std::erase_if(UserList, [record](const std::unique_ptr<UserRecord>& r) { return r.get() == record; });
  ListView3->clearSelection();
  ListView3SelectItem();
}

}  // namespace koru
