// An image list: a strip bitmap cut into images of one width, with one colour
// made transparent. Value type; GUI thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <vector>

namespace tessera::wizard {

class ImageList {
 public:
  ImageList() = default;
  ImageList(const QPixmap& strip, int width, QColor transparent);

  int count() const { return static_cast<int>(images_.size()); }
  QSize image_size() const { return size_; }
  // The image at `index`; a transparent image of the list's size when the
  // index is out of range.
  QPixmap Image(int index) const;

 private:
  std::vector<QPixmap> images_;
  QSize size_;
};

// The library's bitmap with that resource id (143, 7003, 7005); null when
// there is none.
QPixmap LoadBitmap(int id);

inline constexpr int kBitmapPagePicture = 143;
inline constexpr int kBitmapCheckStates = 7003;
inline constexpr int kBitmapDevices = 7005;
inline constexpr int kImageLibrary = 0;
inline constexpr int kImageOpticalLibrary = 1;
inline constexpr int kImageDrive = 2;

// The two lists of the trees: devices (16 pixels) and check states (15).
ImageList NormalImages();
ImageList StateImages();

}  // namespace tessera::wizard
