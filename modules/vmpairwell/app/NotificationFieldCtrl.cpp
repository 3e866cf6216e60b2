/*
 * Paints m_text in a rounded box and measures the height it needs; both use the same TextRect
 * margins, font and wrapping, so the measured height fits what is painted.
 */
#include "NotificationFieldCtrl.h"

#include <QFontMetrics>
#include <QPainter>

namespace UI {

CNotificationFieldCtrl::CNotificationFieldCtrl(QWidget* parent) : QWidget(parent) {
  // The parent's background shows in the corners outside the rounded box.
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

int CNotificationFieldCtrl::Create(const QRect& rect, QWidget* parent) {
  if (parent && parentWidget() != parent) setParent(parent);
  SetDlgCtrlID(this, kControlId);
  setGeometry(rect);
  // Read after setParent, because font() inherits from the parent.
  m_font = font();
  m_font.setBold(true);
  m_font.setPixelSize(12);
  m_hasFont = true;
  // Needed even for an existing widget: setParent hides it.
  show();
  return 1;
}

int CNotificationFieldCtrl::NeededHeight(int width) const {
  QFontMetrics metrics(m_hasFont ? m_font : font());
  QRect text = TextRect(QRect(0, 0, width, 10000));
  QRect needed = metrics.boundingRect(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromStdString(m_text));
  // Puts back the 7 pixels TextRect takes off at top and bottom: text 30 pixels high needs a box
  // of 44.
  return needed.height() + 14;
}

void CNotificationFieldCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QRect r = rect();
  p.setPen(QPen(ToQColor(m_colour), 1));
  p.setBrush(Qt::white);
  // Corner ellipses of 15 x 15 pixels.
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
  p.setPen(ToQColor(m_colour));
  if (m_hasFont) p.setFont(m_font);
  p.drawText(TextRect(r), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromStdString(m_text));
}

}  // namespace UI
