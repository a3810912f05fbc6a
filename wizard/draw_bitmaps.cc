// partwiz-draw-bitmaps: draws the PNG bitmaps of the wizard library (143,
// 7003, 7005) and of the device setup host (228, 229) into two folders.
//
//   build/bin/partwiz-draw-bitmaps wizard/bitmaps hosts/devsetup/bitmaps
//
// The PNGs are committed; run this again after changing a drawing.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using Draw = std::function<void(QPainter&)>;

// Pixels that draw leaves alone show background, since the image is filled first. The id names the
// file, as in 7005.png; QImage::save creates no folder, so a missing one ends in false.
bool Save(const std::string& folder, int id, QSize size, QColor background, const Draw& draw) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(background);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  draw(painter);
  // Painting has to be finished before the image is saved.
  painter.end();
  const std::string path = folder + "/" + std::to_string(id) + ".png";
  if (!image.save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "partwiz-draw-bitmaps: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// A tape library 16x16 at x: cabinet, slot rows, a small window.
void Library(QPainter& p, int x, bool optical) {
  p.setPen(QColor(40, 40, 60));
  p.setBrush(QColor(150, 160, 185));
  p.drawRect(x + 1, 1, 13, 14);
  p.setPen(QColor(60, 60, 80));
  for (int y = 3; y <= 11; y += 2) p.drawLine(x + 3, y, x + 8, y);
  p.setBrush(QColor(80, 120, 200));
  p.drawRect(x + 10, 3, 2, 8);
  // The disc spans x + 6.5 to x + 15.5, within its 16-pixel cell. Smoothing goes off again at the
  // end because the same painter draws the next cell.
  if (optical) {
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QColor(90, 90, 90));
    p.setBrush(QColor(225, 215, 120));
    p.drawEllipse(QRectF(x + 6.5, 6.5, 9, 9));
    p.setBrush(QColor(250, 250, 250));
    p.drawEllipse(QRectF(x + 10, 10, 2, 2));
    p.setRenderHint(QPainter::Antialiasing, false);
  }
}

void Drive(QPainter& p, int x) {
  p.setPen(QColor(40, 40, 40));
  p.setBrush(QColor(190, 190, 190));
  p.drawRect(x + 1, 4, 14, 8);
  p.setBrush(QColor(30, 30, 30));
  p.drawRect(x + 3, 7, 7, 2);
  p.setPen(QColor(40, 200, 60));
  p.drawPoint(x + 13, 6);
}

// A short stroke down and a longer one up, meeting at (x + 6, 10). Box fills its square, so it
// must be drawn before the tick.
void Tick(QPainter& p, int x, QColor colour) {
  p.setPen(QPen(colour, 2));
  p.drawLine(x + 4, 7, x + 6, 10);
  p.drawLine(x + 6, 10, x + 11, 4);
}

// With its one-pixel outline a 12 by 12 drawRect covers 13 by 13 pixels, 1 to 13, which leaves a
// one-pixel margin in a 15-pixel cell.
void Box(QPainter& p, int x, QColor fill) {
  p.setPen(QColor(80, 80, 80));
  p.setBrush(fill);
  p.drawRect(x + 1, 1, 12, 12);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "Usage: partwiz-draw-bitmaps WIZARD_DIR HOST_DIR\n"
                 "Draws the wizard's bitmaps 143, 7003 and 7005 into WIZARD_DIR and the device\n"
                 "setup host's backgrounds 228 and 229 into HOST_DIR, as PNG files.\n");
    return argc == 2 ? 0 : 2;
  }
  // Must come before the QGuiApplication, which picks its platform when constructed; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const std::string wizard = argv[1];
  const std::string host = argv[2];
  // The &= still calls each Save after one has failed, so a single run reports every file it
  // cannot write.
  bool ok = true;

  // The order from left to right is the image index: kImageLibrary 0, kImageOpticalLibrary 1,
  // kImageDrive 2, which starts at 2 * 16 = 32.
  ok &= Save(wizard, 7005, {48, 16}, Qt::white, [](QPainter& p) {
    Library(p, 0, false);
    Library(p, 16, true);
    Drive(p, 32);
  });
  // Four cells of 15 pixels: a plain grey square, an empty box, a ticked box and a greyed ticked
  // box.
  ok &= Save(wizard, 7003, {60, 15}, Qt::white, [](QPainter& p) {
    p.fillRect(1, 1, 13, 13, QColor(160, 160, 160));
    Box(p, 15, Qt::white);
    Box(p, 30, Qt::white);
    Tick(p, 30, QColor(0, 0, 0));
    Box(p, 45, QColor(210, 210, 210));
    Tick(p, 45, QColor(128, 128, 128));
  });
  ok &= Save(wizard, 143, {54, 45}, Qt::white, [](QPainter& p) {
    // One library handing its slots to two smaller ones.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(40, 40, 70), 1.5));
    p.setBrush(QColor(150, 160, 185));
    p.drawRoundedRect(QRectF(4, 6, 20, 34), 2, 2);
    // Six rows, at y 11 to 31; the next, 35, is past the limit.
    for (int y = 11; y <= 33; y += 4) p.drawLine(QPointF(8, y), QPointF(19, y));
    p.setBrush(QColor(120, 170, 120));
    p.drawRoundedRect(QRectF(36, 4, 14, 16), 2, 2);
    p.setBrush(QColor(200, 150, 110));
    p.drawRoundedRect(QRectF(36, 25, 14, 16), 2, 2);
    p.setPen(QPen(QColor(60, 90, 170), 2));
    p.drawLine(QPointF(25, 20), QPointF(34, 12));
    p.drawLine(QPointF(25, 26), QPointF(34, 33));
  });
  ok &= Save(host, 228, {64, 64}, QColor(246, 246, 250), [](QPainter& p) {
    p.setPen(QColor(238, 238, 246));
    // Eight lines, at y 0 to 56; 63 is the last column, as drawLine includes its end point.
    for (int i = 0; i < 64; i += 8) p.drawLine(0, i, 63, i);
  });
  ok &= Save(host, 229, {64, 64}, QColor(232, 240, 252), [](QPainter& p) {
    QLinearGradient gradient(0, 0, 64, 64);
    gradient.setColorAt(0, QColor(228, 238, 252));
    gradient.setColorAt(1, QColor(240, 246, 255));
    // The gradient covers the whole image, so nothing of the background colour given to Save
    // remains.
    p.fillRect(0, 0, 64, 64, gradient);
  });
  return ok ? 0 : 1;
}
