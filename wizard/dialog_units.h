// Dialog templates in dialog units, turned into pixels from the font of the
// dialog: a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height (the average width taken
// over "A".."Z" and "a".."z", rounded). The templates' sizes are the least
// a control, a page or a dialog gets; layouts make them larger where the
// text or the window needs it.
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
  // One horizontal or vertical distance (a margin, a spacing) in pixels.
  int X(int cx) const { return cx * base_width_ / 4; }
  int Y(int cy) const { return cy * base_height_ / 8; }

 private:
  int base_width_;
  int base_height_;
};

// Names `control` by its template id (or, for a control without one, a
// name of its own) and returns it.
template <typename T>
T* Named(T* control, const char* name) {
  control->setObjectName(QString::fromLatin1(name));
  return control;
}

// Named, with the template's size `cx` by `cy` (dialog units) as its
// minimum, so that a layout can only make it larger. Not for labels: their
// text decides their height.
template <typename T>
T* Sized(T* control, const DialogUnits& units, const char* name, int cx, int cy) {
  control->setMinimumSize(units.ToPixels(cx, cy));
  return Named(control, name);
}

}  // namespace tessera::wizard
