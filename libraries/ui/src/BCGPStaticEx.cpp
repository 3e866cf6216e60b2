#include "BCGPStaticEx.h"

namespace UI {

QSize FitToTextSize(QSize textExtent) { return QSize(textExtent.width() + 5, textExtent.height()); }

CBCGPStaticEx::CBCGPStaticEx(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void CBCGPStaticEx::FitToText() {
  QFontMetrics fm(font());
  // One line, as the text extent measures it: an empty text still has the font's height.
  QSize extent(fm.horizontalAdvance(text()), fm.height());
  resize(FitToTextSize(extent));
  update();
}

}  // namespace UI
