/*
 * Cuts a strip pixmap into equal images from left to right and makes one colour transparent in
 * each; the device and check-state lists are built this way from bitmaps in the Qt resources.
 */
#include "wizard/image_list.h"

#include <QBitmap>

namespace tessera::wizard {

ImageList::ImageList(const QPixmap& strip, int width, QColor transparent)
    : size_(width, strip.height()) {
  // A width of 0 would never advance the loop below.
  if (width <= 0) return;
  // A remainder narrower than the width is dropped: a 60-pixel strip cut at 16 gives 3 images.
  for (int x = 0; x + width <= strip.width(); x += width) {
    QPixmap image = strip.copy(x, 0, width, strip.height());
    image.setMask(image.createMaskFromColor(transparent, Qt::MaskInColor));
    images_.push_back(image);
  }
}

QPixmap ImageList::Image(int index) const {
  if (index >= 0 && index < count()) return images_[static_cast<std::size_t>(index)];
  // A default-constructed list has no valid size, so 1 by 1 is used.
  QPixmap empty(size_.isEmpty() ? QSize(1, 1) : size_);
  empty.fill(Qt::transparent);
  return empty;
}

QPixmap LoadBitmap(int id) { return QPixmap(QStringLiteral(":/partwiz/bitmap/%1.png").arg(id)); }

ImageList NormalImages() { return ImageList(LoadBitmap(kBitmapDevices), 16, Qt::white); }
ImageList StateImages() { return ImageList(LoadBitmap(kBitmapCheckStates), 15, Qt::white); }

}  // namespace tessera::wizard
