/*
 * Converts between the room settings' colour numbers and QColor, and builds a tool button whose
 * drop-down menu holds a single widget action: a grid of swatch buttons. The palette is rebuilt
 * whenever the system-colours flag or the spacing changes. A cell click sets the selection and
 * closes the menu. The button's own icon is a swatch of the selection, drawn again on every resize
 * so that it follows the button's size.
 */
#include "ColorPickerButton.h"

#include <QApplication>
#include <QGridLayout>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QWidgetAction>

namespace koru {
namespace {

// The palette's fixed colours as RGB numbers, five rows of eight.
constexpr uint32_t kPaletteRgb[] = {
    0x000000, 0x993300, 0x333300, 0x003300, 0x003366, 0x000080, 0x333399, 0x333333, 0x800000, 0xFF6600,
    0x808000, 0x008000, 0x008080, 0x0000FF, 0x666699, 0x808080, 0xFF0000, 0xFF9900, 0x99CC00, 0x339966,
    0x33CCCC, 0x3366FF, 0x800080, 0x969696, 0xFF00FF, 0xFFCC00, 0xFFFF00, 0x00FF00, 0x00FFFF, 0x00CCFF,
    0x993366, 0xC0C0C0, 0xFF99CC, 0xFFCC99, 0xFFFF99, 0xCCFFCC, 0xCCFFFF, 0x99CCFF, 0xCC99FF, 0xFFFFFF,
};
// Cells are placed row by row, so cell 10 lands in row 1, column 2.
constexpr int kPaletteColumns = 8;
constexpr int kCellSize = 18;

QPixmap SwatchPixmap(const QColor& colour, QSize size) {
  QPixmap pixmap(size);
  // The pixmap is filled with the colour, then gets a one-pixel dark grey border along its
  // outermost pixels.
  pixmap.fill(colour);
  QPainter painter(&pixmap);
  painter.setPen(Qt::darkGray);
  painter.drawRect(0, 0, size.width() - 1, size.height() - 1);
  return pixmap;
}

}  // namespace

QColor QColorOf(TColor colour) {
  // Red comes from the low byte: TColor 0x0000FF gives QColor(255, 0, 0).
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

TColor TColorOf(const QColor& colour) {
  return static_cast<TColor>(colour.red()) | static_cast<TColor>(colour.green()) << 8 |
         static_cast<TColor>(colour.blue()) << 16;
}

TColorPickerButton::TColorPickerButton(QWidget* owner) : QToolButton(owner) {
  setPopupMode(QToolButton::MenuButtonPopup);
  menu_ = new QMenu(this);
  setMenu(menu_);
  BuildPalette();
  UpdateSwatch();
}

void TColorPickerButton::SetSelectionColor(TColor colour) {
  // The top byte is masked off, so two numbers that differ only there count as the same colour and
  // raise no signal.
  colour &= 0xFFFFFF;
  if (colour == selection_) return;
  selection_ = colour;
  UpdateSwatch();
  emit SelectionColorChanged(colour);
}

void TColorPickerButton::SetShowSystemColors(bool on) {
  if (on == showSystemColors_) return;
  showSystemColors_ = on;
  BuildPalette();
}

void TColorPickerButton::SetPopupSpacing(int pixels) {
  if (pixels == popupSpacing_ || pixels < 0) return;
  popupSpacing_ = pixels;
  BuildPalette();
}

void TColorPickerButton::BuildPalette() {
  menu_->clear();  // deletes the previous palette with its action
  palette_ = new QWidget;
  auto* grid = new QGridLayout(palette_);
  grid->setSpacing(popupSpacing_);
  grid->setContentsMargins(popupSpacing_, popupSpacing_, popupSpacing_, popupSpacing_);

  QList<QColor> colours;
  for (const uint32_t rgb : kPaletteRgb) colours.append(QColor::fromRgb(rgb));
  // With the system colours the grid holds 48 cells: the 40 fixed ones plus 8 role colours, which
  // make a sixth row.
  if (showSystemColors_) {
    const QPalette system = QApplication::palette();
    for (const auto role :
         {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text, QPalette::Button,
          QPalette::ButtonText, QPalette::Highlight, QPalette::HighlightedText})
      colours.append(system.color(QPalette::Active, role));
  }
  for (int i = 0; i < colours.size(); ++i) {
    auto* cell = new QToolButton(palette_);
    cell->setObjectName(QStringLiteral("ColorCell%1").arg(i));
    cell->setAutoRaise(true);
    cell->setFixedSize(kCellSize + 4, kCellSize + 4);
    cell->setIconSize(QSize(kCellSize, kCellSize));
    cell->setIcon(SwatchPixmap(colours[i], QSize(kCellSize, kCellSize)));
    cell->setToolTip(colours[i].name(QColor::HexRgb).toUpper());
    // kPaletteRgb holds 0xRRGGBB, as QColor::fromRgb reads it, and TColorOf turns that into
    // red-low order. For example, 0xFF6600 becomes TColor 0x0066FF.
    const TColor value = TColorOf(colours[i]);
    connect(cell, &QToolButton::clicked, this, [this, value] {
      SetSelectionColor(value);
      menu_->close();
    });
    grid->addWidget(cell, i / kPaletteColumns, i % kPaletteColumns);
  }
  auto* action = new QWidgetAction(menu_);
  action->setDefaultWidget(palette_);
  menu_->addAction(action);
}

void TColorPickerButton::UpdateSwatch() {
  const int arrow = style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, this);
  // The swatch fills the button less the arrow and a margin, and is never smaller than 8 pixels
  // either way.
  const QSize swatch(qMax(8, width() - arrow - 12), qMax(8, height() - 10));
  setIconSize(swatch);
  setIcon(SwatchPixmap(QColorOf(selection_), swatch));
}

void TColorPickerButton::resizeEvent(QResizeEvent* event) {
  QToolButton::resizeEvent(event);
  UpdateSwatch();
}

}  // namespace koru
