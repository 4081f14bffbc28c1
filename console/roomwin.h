// The room dialog: name, topic and colour of one system room.
#pragma once

#include <QDialog>
#include <QString>

#include "ColorPickerButton.h"

class QColorDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace koru {

// The six upper-case hexadecimal digits of a colour, red first, then green and blue.
QString ColorToHex(TColor colour);
// The colour of a six-digit text (either case; characters after the sixth are
// ignored). A text that does not begin with six hexadecimal digits gives white,
// the colour the server gives such a room.
TColor HexToColor(const QString& text);

class Troomform : public QDialog {
  Q_OBJECT

 public:
  explicit Troomform(QWidget* parent = nullptr);

  // Shows the dialog for the room; the three texts are overwritten with the
  // dialog's contents in every case. True when closed with "OK".
  bool EditRoom(QString& name, QString& topic, QString& colourText);

  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  TColorPickerButton* ColorPickerButton1;
  QPushButton* Button1;
  QPushButton* Button2;
  QColorDialog* ColorDialog1;

 public slots:
  void Edit1Change();
  void ColorPickerButton1Click();

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace koru
