// A button that shows a colour (its SelectionColor), with a drop-down palette
// of its own that sets it. A click on the button itself raises clicked().
#pragma once

#include <QColor>
#include <QToolButton>
#include <cstdint>

class QGridLayout;
class QMenu;

namespace koru {

// A colour as the room settings hold it: red in the low byte, green in the
// next, blue in the third.
using TColor = uint32_t;

QColor QColorOf(TColor colour);
TColor TColorOf(const QColor& colour);

class TColorPickerButton : public QToolButton {
  Q_OBJECT

 public:
  explicit TColorPickerButton(QWidget* owner = nullptr);

  TColor SelectionColor() const { return selection_; }
  void SetSelectionColor(TColor colour);

  // Whether the palette also offers the colours of the desktop's palette.
  bool ShowSystemColors() const { return showSystemColors_; }
  void SetShowSystemColors(bool on);

  // Space in pixels between the colour cells of the palette and around them.
  int PopupSpacing() const { return popupSpacing_; }
  void SetPopupSpacing(int pixels);

  // The palette's widget, whose cells are buttons named "ColorCell<n>".
  QWidget* PaletteWidget() const { return palette_; }

 signals:
  void SelectionColorChanged(koru::TColor colour);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildPalette();
  void UpdateSwatch();

  TColor selection_ = 0;
  bool showSystemColors_ = true;
  int popupSpacing_ = 2;
  QMenu* menu_ = nullptr;
  QWidget* palette_ = nullptr;
};

}  // namespace koru
