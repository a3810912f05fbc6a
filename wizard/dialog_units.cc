/*
 * Measures a font to get the pixel size of dialog units, then converts template rectangles and
 * sizes with it in integer arithmetic.
 */
#include "wizard/dialog_units.h"

#include <QFontMetrics>

namespace tessera::wizard {

QFont TemplateFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int extent = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The 52 letters divided by 26 give twice the average width, and adding 1 before halving rounds
  // it: an extent of 338 gives 13, then 7.
  base_width_ = std::max(1, (extent / 26 + 1) / 2);
  base_height_ = std::max(1, metrics.height());
}

QRect DialogUnits::ToPixels(int x, int y, int cx, int cy) const {
  // With a base width of 6, x 1 and cx 1 give the edges 1 and 3, and a neighbour at x 2 starts at
  // 3 as well.
  const int left = x * base_width_ / 4;
  const int top = y * base_height_ / 8;
  // Edges are converted, not sizes, so that touching controls stay touching.
  const int right = (x + cx) * base_width_ / 4;
  const int bottom = (y + cy) * base_height_ / 8;
  return QRect(left, top, right - left, bottom - top);
}

QSize DialogUnits::ToPixels(int cx, int cy) const {
  return QSize(cx * base_width_ / 4, cy * base_height_ / 8);
}

}  // namespace tessera::wizard
