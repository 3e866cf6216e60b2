/*
 * Paints the header band of a wizard page: a left and a right picture, an optional icon, a
 * word-wrapped title and a two-tone line along the bottom. The constructor loads the pictures and
 * Setup then stores the title and the band's rectangle, from which Draw takes its positions. They
 * are worked out again at each Draw, so a picture swapped by SetImage is placed by its own size at
 * the next paint.
 */
#include "SyncWizardHeaderDrawer.h"

#include <QApplication>

namespace UI {

HeaderLayout ComputeHeaderLayout(const WRect& h, QSize left, QSize right, QSize icon) {
  HeaderLayout l;
  l.left = QPoint(30, 15);
  l.right = QPoint(h.right - right.width() - 20, (h.bottom - h.top) / 2 - right.height() / 2);
  // The title ends 30 pixels before the right picture, which itself keeps 20 pixels from the edge
  // of the band.
  l.title = WRect{30, left.height() + 25 - h.left, h.right - right.width() - 50, h.bottom - 5};
  l.icon = QPoint(l.title.left, l.title.top);
  // The icon has already taken the title's corner; only now does the title move right to make
  // room. A default QSize is -1 by -1, so a missing icon moves nothing.
  if (icon.width() > 0 && icon.height() > 0) l.title.left += icon.width() + 5;
  return l;
}

CSyncWizardHeaderDrawer::CSyncWizardHeaderDrawer(UINT leftId, UINT rightId, UINT iconId) {
  m_left.LoadFromResource(leftId);
  m_right.LoadFromResource(rightId);
  if (iconId != 0) m_icon.LoadFromResource(iconId);
}

void CSyncWizardHeaderDrawer::Setup(const std::string& title, const WRect& header) {
  m_title = title;
  m_header = header;
  m_font = QApplication::font();
  m_font.setPixelSize(11);
}

void CSyncWizardHeaderDrawer::SetImage(UINT pngId) {
  CImageEx image;
  image.LoadFromResource(pngId);
  m_left = image;
}

HeaderLayout CSyncWizardHeaderDrawer::Layout() const {
  return ComputeHeaderLayout(m_header, QSize(m_left.GetWidth(), m_left.GetHeight()),
                             QSize(m_right.GetWidth(), m_right.GetHeight()),
                             m_icon.IsEmpty() ? QSize() : QSize(m_icon.GetWidth(), m_icon.GetHeight()));
}

void CSyncWizardHeaderDrawer::Draw(QPainter& dc) const {
  HeaderLayout l = Layout();
  m_left.Draw(dc, l.left.x(), l.left.y());
  m_right.Draw(dc, l.right.x(), l.right.y());
  m_icon.Draw(dc, l.icon.x(), l.icon.y());
  dc.save();
  // The title uses the default GUI font, as the band always has.
  dc.setFont(QApplication::font());
  dc.setPen(QApplication::palette().color(QPalette::WindowText));
  dc.drawText(l.title.ToQRect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(m_title));
  dc.setPen(QPen(QColor(160, 160, 160), 1));
  dc.drawLine(m_header.left, m_header.bottom, m_header.right, m_header.bottom);
  dc.setPen(QPen(QColor(250, 250, 250), 1));
  // This light line lies one pixel below the rectangle's bottom, so that row must be paintable
  // too.
  dc.drawLine(m_header.left, m_header.bottom + 1, m_header.right, m_header.bottom + 1);
  dc.restore();
}

}  // namespace UI
