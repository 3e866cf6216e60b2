// Build-time helper: turns a rendered picture (PNG with alpha) into a bitmap
// drawn on a mask colour, the form the image lists cut out again.
//   vmui_imgtool <in.png> <out.bmp> <RRGGBB>
// Half-transparent edge pixels are blended over white, so no fringe of the
// mask colour shows on the light lists the bitmaps are used on; fully
// transparent ones take the mask colour exactly.
#include <QColor>
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vmui_imgtool <in.png> <out.bmp> <RRGGBB>\n");
    return 2;
  }
  QImage in(QString::fromLocal8Bit(argv[1]));
  if (in.isNull()) {
    std::fprintf(stderr, "vmui_imgtool: cannot read %s\n", argv[1]);
    return 1;
  }
  unsigned long key = std::strtoul(argv[3], nullptr, 16);
  QRgb mask = qRgb((key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF);
  in = in.convertToFormat(QImage::Format_ARGB32);
  QImage out(in.size(), QImage::Format_RGB888);
  for (int y = 0; y < in.height(); ++y) {
    for (int x = 0; x < in.width(); ++x) {
      QRgb p = in.pixel(x, y);
      int a = qAlpha(p);
      if (a < 96) {
        out.setPixel(x, y, mask);
        continue;
      }
      auto blend = [a](int c) { return (c * a + 255 * (255 - a)) / 255; };
      QRgb c = qRgb(blend(qRed(p)), blend(qGreen(p)), blend(qBlue(p)));
      if ((c & 0xFFFFFF) == (mask & 0xFFFFFF)) c ^= 0x000100;  // keep drawn pixels off the mask colour
      out.setPixel(x, y, c);
    }
  }
  if (!out.save(QString::fromLocal8Bit(argv[2]), "BMP")) {
    std::fprintf(stderr, "vmui_imgtool: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
