// The IP list dialog: the allow and deny entries of the IP access list.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

class QButtonGroup;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace koru {

class TExtEdit;

// A group box of radio buttons side by side, one of which (or none) is chosen.
class TRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);

  // The chosen item, or -1 when none is.
  int ItemIndex() const;
  void SetItemIndex(int index);
  QRadioButton* Item(int index) const;

 private:
  QButtonGroup* group_;
  QList<QRadioButton*> buttons_;
};

// Joins entries into comma text: an entry that holds a character up to the
// blank, a comma or a double quote is written in double quotes, inner quotes doubled.
QString QuotedCommaText(const QStringList& entries);

class Tipform : public QDialog {
  Q_OBJECT

 public:
  enum TAction { acAllow = 0, acDeny = 1 };

  explicit Tipform(QWidget* parent = nullptr);

  // Shows the dialog for the list text (comma text of "A" or "D" plus a
  // pattern); the text is rewritten from the rows in every case. True when
  // closed with "OK".
  bool EditIPList(QString& listText);

  // The action of a row (the picture it shows).
  static TAction ActionOf(const QTreeWidgetItem& row);

  QTreeWidget* ListView1;
  QList<QIcon> ImageList1;  // picture 0 marks an allow entry, picture 1 a deny entry
  TRadioGroup* RadioGroup1;
  TExtEdit* ExtEdit1;
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;
  QPushButton* Button4;

 public slots:
  void ListView1SelectItem();
  void Button1Click();
  void Button2Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void AddRow(TAction action, const QString& pattern);
};

}  // namespace koru
