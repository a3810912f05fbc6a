// Dialog templates in dialog units, laid out in pixels from the font of the
// dialog: a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height (the average width taken
// over "A".."Z" and "a".."z", rounded). So a template looks as designed at
// any font size.
#pragma once

#include <QFont>
#include <QRect>
#include <QWidget>

namespace tessera::wizard {

// The templates' font: MS Sans Serif 8, or what the system has in its stead.
QFont TemplateFont();

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  int base_width() const { return base_width_; }
  int base_height() const { return base_height_; }
  QRect ToPixels(int x, int y, int cx, int cy) const;
  QSize ToPixels(int cx, int cy) const;

 private:
  int base_width_;
  int base_height_;
};

// Places `control` at the template rectangle (x, y, cx, cy), given in the
// units of the dialog; `origin` is the template position of the control's
// parent (0, 0 for the dialog itself, a group box's position for its
// children). Sets the control's object name to `name` and returns it.
template <typename T>
T* Place(T* control, const DialogUnits& units, const char* name, QRect rect, QPoint origin = {}) {
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(
      units.ToPixels(rect.x() - origin.x(), rect.y() - origin.y(), rect.width(), rect.height()));
  return control;
}

}  // namespace tessera::wizard
