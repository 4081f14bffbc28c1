/*
 * The IP list dialog and the radio group it uses. EditIPList loads the list text into rows, each
 * holding a pattern and, under kActionRole, its allow or deny action shown by a picture. It runs
 * the dialog modally and then writes the rows back as quoted comma text. Selecting a row copies
 * its action and pattern into the radio group and the edit field. Add builds a new row from those
 * two controls, and Delete removes the selected row while the fields keep showing what it held.
 */
#include "ipwin.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTreeWidget>

#include "ExtEdit.h"
#include "ansi_qt.h"
#include "form_util.h"
#include "modal.h"
#include "profile_file.h"

namespace koru {
namespace {

// Each row stores its action as an int in column 0 under this role, next to the pattern text.
constexpr int kActionRole = Qt::UserRole;

// The two 13 x 12 pictures: a green tick for allow, a red cross for deny.
QIcon ActionPicture(Tipform::TAction action) {
  // The pixmap matches the 13 x 12 icon size the list is given, so the picture is not scaled.
  QPixmap pixmap(13, 12);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (action == Tipform::acAllow) {
    painter.setPen(QPen(QColor(0, 128, 0), 2));
    painter.drawPolyline(QPolygonF({QPointF(2, 6), QPointF(5, 9.5), QPointF(11, 2)}));
  } else {
    painter.setPen(QPen(QColor(200, 0, 0), 2));
    painter.drawLine(QPointF(2.5, 2), QPointF(10.5, 10));
    painter.drawLine(QPointF(10.5, 2), QPointF(2.5, 10));
  }
  return QIcon(pixmap);
}

bool NeedsQuotes(const QString& entry) {
  for (const QChar c : entry)
    if (c.unicode() <= ' ' || c == QLatin1Char(',') || c == QLatin1Char('"')) return true;
  return false;
}

}  // namespace

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 0, 8, 0);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    button->setObjectName(QStringLiteral("RadioItem%1").arg(i));
    // The button ids are the item indexes, so checkedId gives the chosen index directly, or -1
    // when none is chosen.
    group_->addButton(button, i);
    buttons_.append(button);
    row->addWidget(button);
  }
}

int TRadioGroup::ItemIndex() const {
  return group_->checkedId();
}

void TRadioGroup::SetItemIndex(int index) {
  if (index >= 0 && index < buttons_.size()) {
    buttons_[index]->setChecked(true);
    return;
  }
  group_->setExclusive(false);  // an exclusive group can't be cleared
  for (QRadioButton* button : buttons_) button->setChecked(false);
  group_->setExclusive(true);
}

QRadioButton* TRadioGroup::Item(int index) const {
  // QList::value gives nullptr for an index outside the list instead of failing.
  return buttons_.value(index);
}

QString QuotedCommaText(const QStringList& entries) {
  QStringList written;
  for (const QString& entry : entries) {
    // An empty entry needs no quotes and is written as nothing between two commas. The rows of
    // EditIPList never give one, since each entry starts with its letter.
    if (!NeedsQuotes(entry)) {
      written.append(entry);
      continue;
    }
    QString quoted = entry;
    // For example, the entry a"b is written as "a""b".
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    written.append(QLatin1Char('"') + quoted + QLatin1Char('"'));
  }
  return written.join(QLatin1Char(','));
}

Tipform::Tipform(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ipform"));
  setWindowTitle(QStringLiteral("IP list"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(386, 185);
  setFont(ConsoleFont());

  // The order follows the TAction values, 0 for allow and 1 for deny, because AddRow indexes this
  // list by the action.
  ImageList1 = {ActionPicture(acAllow), ActionPicture(acDeny)};

  ListView1 = Place<QTreeWidget>(this, "ListView1", 8, 8, 177, 169);
  ListView1->setColumnCount(1);
  ListView1->setHeaderHidden(true);
  ListView1->setColumnWidth(0, 150);
  ListView1->setRootIsDecorated(false);
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setIconSize(QSize(13, 12));

  RadioGroup1 =
      new TRadioGroup(QStringLiteral("Action"), {QStringLiteral("Allow"), QStringLiteral("Deny")}, this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  RadioGroup1->setGeometry(192, 8, 185, 41);

  ExtEdit1 = Place<TExtEdit>(this, "ExtEdit1", 192, 56, 185, 21);
  ExtEdit1->SetChars(QStringLiteral("0123456789.*"));
  ExtEdit1->SetStatus(stRequired);
  ExtEdit1->SetAlignment(taLeftJustify);

  Button1 = Place<QPushButton>(this, "Button1", 192, 84, 49, 18, QStringLiteral("Add"));
  Button2 = Place<QPushButton>(this, "Button2", 248, 84, 49, 18, QStringLiteral("Delete"));
  Button2->setEnabled(false);
  Button3 = Place<QPushButton>(this, "Button3", 224, 152, 75, 25, QStringLiteral("OK"));
  Button4 = Place<QPushButton>(this, "Button4", 304, 152, 75, 25, QStringLiteral("Cancel"));
  // Without auto-default, Add and Delete never become the default button when they have focus, so
  // Enter always reaches OK.
  for (QPushButton* button : {Button1, Button2}) button->setAutoDefault(false);
  Button3->setDefault(true);

  connect(ListView1, &QTreeWidget::itemSelectionChanged, this, &Tipform::ListView1SelectItem);
  connect(Button1, &QPushButton::clicked, this, &Tipform::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &Tipform::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button4, &QPushButton::clicked, this, &QDialog::reject);
}

Tipform::TAction Tipform::ActionOf(const QTreeWidgetItem& row) {
  // Any stored value other than acDeny reads as allow, including a row with no stored action.
  return row.data(0, kActionRole).toInt() == acDeny ? acDeny : acAllow;
}

void Tipform::AddRow(TAction action, const QString& pattern) {
  auto* row = new QTreeWidgetItem(ListView1, QStringList{pattern});
  row->setData(0, kActionRole, static_cast<int>(action));
  row->setIcon(0, ImageList1[action]);
}

bool Tipform::EditIPList(QString& listText) {
  // One dialog is reused for every edit, so the rows of an earlier call are removed first.
  ListView1->clear();
  for (const std::string& entry : SplitCommaText(AnsiOf(listText))) {
    // An empty entry decides nothing and is left out. "D" and "d" deny; "A",
    // "a" and any other letter allow, as the server reads a matching entry
    // with such a letter by the list's default, which is allow.
    if (entry.empty()) continue;
    const TAction action = (entry[0] == 'D' || entry[0] == 'd') ? acDeny : acAllow;
    // The first byte is the action letter and the rest is the pattern. For example, "D10.0.*"
    // becomes a deny row for 10.0.*.
    AddRow(action, FromAnsi(std::string_view(entry).substr(1)));
  }
  // This brings the Delete button in line with the new rows, which start with nothing selected.
  ListView1SelectItem();

  const int result = RunModal(*this);

  QStringList entries;
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
    const QTreeWidgetItem& row = *ListView1->topLevelItem(i);
    // Every row is written with an upper-case letter, so entries that were read with another
    // letter come back as "A" or "D".
    entries.append((ActionOf(row) == acDeny ? QStringLiteral("D") : QStringLiteral("A")) + row.text(0));
  }
  listText = QuotedCommaText(entries);
  return result == QDialog::Accepted;
}

void Tipform::ListView1SelectItem() {
  const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
  // With no selection the radio group and edit keep what they show, so they can serve as the start
  // of a new entry.
  if (!selected.isEmpty()) {
    RadioGroup1->SetItemIndex(ActionOf(*selected.first()));
    ExtEdit1->setText(selected.first()->text(0));
  }
  Button2->setEnabled(!selected.isEmpty());
}

void Tipform::Button1Click() {
  // Before the first choice neither action is chosen: the row is then an
  // allow entry, and the group shows "Allow" from now on.
  if (RadioGroup1->ItemIndex() < 0) RadioGroup1->SetItemIndex(acAllow);
  // The pattern is added as typed, at the end of the list.
  AddRow(RadioGroup1->ItemIndex() == acDeny ? acDeny : acAllow, ExtEdit1->text());
}

void Tipform::Button2Click() {
  const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
  if (selected.isEmpty()) return;
  // The action and the pattern keep showing the deleted row: removing a row
  // would otherwise select its neighbour for a moment and show that one.
  QTreeWidgetItem* row = selected.first();
  RadioGroup1->SetItemIndex(ActionOf(*row));
  ExtEdit1->setText(row->text(0));
  {
    // Blocking the list's signals keeps the neighbour that Qt would select on removal from being
    // shown. The selection is then cleared, with the blocker still active, so that nothing stays
    // selected.
    const QSignalBlocker quiet(ListView1);
    delete row;
    ListView1->clearSelection();
    ListView1->setCurrentItem(nullptr);
  }
  // Called by hand because the blocked signals never reached it. With nothing selected it only
  // disables Delete.
  ListView1SelectItem();
}

void Tipform::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The dialog is centred every time it is shown, after the base class has placed it.
  CentreOnScreen(*this);
}

}  // namespace koru
