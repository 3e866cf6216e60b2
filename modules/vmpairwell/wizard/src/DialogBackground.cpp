/*
 * Paints a white dialog background that turns grey downwards; the gradient ends below the window,
 * so at height 200 (band 80 to 380) the bottom edge is only 40% of the way.
 */
#include "DialogBackground.h"

#include <QLinearGradient>

namespace UI {
void DrawDialogBackground(QPainter& p, const QRect& window) {
  p.fillRect(window, Qt::white);
  int top = static_cast<int>(window.height() * 0.4);
  int bottom = static_cast<int>(window.height() * 1.4) + 100;
  QRect band(window.left(), window.top() + top, window.width(), bottom - top);
  QLinearGradient g(band.topLeft(), band.bottomLeft());
  g.setColorAt(0, Qt::white);
  g.setColorAt(1, QColor(200, 200, 200));
  p.fillRect(band, g);
}
}  // namespace UI
