/*
 * Edits one room's name, topic and colour in a fixed-size dialog, and converts colours to and from
 * the six-digit hexadecimal text kept for a room. EditRoom loads the three values, runs the dialog
 * through RunModal and writes them back. The colour button opens a second colour dialog, owned by
 * this one, the same way. The OK button is enabled only while the name is not empty.
 */
#include "roomwin.h"

#include <QColorDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ansi_qt.h"
#include "form_util.h"
#include "modal.h"

namespace koru {
namespace {

int HexDigit(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
  if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) return c.unicode() - 'a' + 10;
  if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
  return -1;
}

constexpr TColor kWhite = 0xFFFFFF;

}  // namespace

// Each byte is printed as two digits, lowest byte first, so the lowest byte is red: 0x0080FF gives
// "FF8000".
QString ColorToHex(TColor colour) {
  const auto twoDigits = [](TColor byte) {
    return QStringLiteral("%1").arg(byte & 0xFF, 2, 16, QLatin1Char('0'));
  };
  return (twoDigits(colour) + twoDigits(colour >> 8) + twoDigits(colour >> 16)).toUpper();
}

TColor HexToColor(const QString& text) {
  // A text shorter than six characters, or with a non-hexadecimal character among its first six,
  // gives white. "FF8000xyz" still gives 0x0080FF, since later characters are never read.
  if (text.size() < 6) return kWhite;
  int digits[6];
  for (int i = 0; i < 6; ++i)
    if ((digits[i] = HexDigit(text[i])) < 0) return kWhite;
  const TColor red = static_cast<TColor>(digits[0] * 16 + digits[1]);
  const TColor green = static_cast<TColor>(digits[2] * 16 + digits[3]);
  const TColor blue = static_cast<TColor>(digits[4] * 16 + digits[5]);
  return red | green << 8 | blue << 16;
}

Troomform::Troomform(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("roomform"));
  setWindowTitle(QStringLiteral("Room settings"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(265, 121);
  setFont(ConsoleFont());

  Edit1 = Place<QLineEdit>(this, "Edit1", 64, 8, 193, 21);
  Edit2 = Place<QLineEdit>(this, "Edit2", 64, 36, 193, 21);
  ColorPickerButton1 = Place<TColorPickerButton>(this, "ColorPickerButton1", 64, 64, 65, 23);
  ColorPickerButton1->SetShowSystemColors(false);
  ColorPickerButton1->SetPopupSpacing(8);
  Label1 = PlaceLabel(this, "Label1", QStringLiteral("Name:"), 8, 11, Edit1);
  Label2 = PlaceLabel(this, "Label2", QStringLiteral("Topic:"), 8, 39, Edit2);
  Label3 = PlaceLabel(this, "Label3", QStringLiteral("Color"), 8, 68, ColorPickerButton1);
  Button1 = Place<QPushButton>(this, "Button1", 104, 92, 75, 25, QStringLiteral("OK"));
  Button2 = Place<QPushButton>(this, "Button2", 184, 92, 75, 25, QStringLiteral("Cancel"));
  Button1->setDefault(true);
  for (QLineEdit* edit : {Edit1, Edit2}) edit->setValidator(new AnsiTextValidator(edit));

  ColorDialog1 = new QColorDialog(this);
  ColorDialog1->setObjectName(QStringLiteral("ColorDialog1"));
  ColorDialog1->setOption(QColorDialog::DontUseNativeDialog);

  connect(Edit1, &QLineEdit::textChanged, this, &Troomform::Edit1Change);
  connect(ColorPickerButton1, &TColorPickerButton::clicked, this, &Troomform::ColorPickerButton1Click);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  // Sets the OK state for the empty name before the first showing.
  Edit1Change();
}

bool Troomform::EditRoom(QString& name, QString& topic, QString& colourText) {
  Edit1->setText(name);
  Edit2->setText(topic);
  // Stored text that is not valid shows as white. Because the colour is written back as hex, that
  // text returns as "FFFFFF" even after Cancel.
  ColorPickerButton1->SetSelectionColor(HexToColor(colourText));
  Edit1->setFocus();
  const int result = RunModal(*this);
  name = Edit1->text();
  topic = Edit2->text();
  colourText = ColorToHex(ColorPickerButton1->SelectionColor());
  return result == QDialog::Accepted;
}

void Troomform::Edit1Change() {
  Button1->setEnabled(!Edit1->text().isEmpty());
}

void Troomform::ColorPickerButton1Click() {
  // The colour dialog starts at the button's colour. Only an accepted choice replaces it, so
  // Cancel keeps the earlier colour.
  ColorDialog1->setCurrentColor(QColorOf(ColorPickerButton1->SelectionColor()));
  if (RunModal(*ColorDialog1) == QDialog::Accepted)
    ColorPickerButton1->SetSelectionColor(TColorOf(ColorDialog1->selectedColor()));
}

// Runs CentreOnScreen after the base handler on every showing, since the one dialog is shown again
// for each room.
void Troomform::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnScreen(*this);
}

}  // namespace koru
