/*
 * Draws a resource picture with word-wrapped text over it. The picture is loaded before
 * SubclassWindow, which takes the widget's size from it; without a picture the size stays as it
 * was.
 */
#include "DescriptionPanel.h"

#include <QPainter>

namespace UI {

CDescriptionPanel::CDescriptionPanel(UINT pngId, QWidget* parent) : QWidget(parent) {
  m_picture.LoadFromResource(pngId);
  SubclassWindow();
}

void CDescriptionPanel::SubclassWindow() {
  if (!m_picture.IsEmpty()) resize(m_picture.GetWidth(), m_picture.GetHeight());
}

// Margins count on both sides: 10 and 5 in a 200x100 panel leave 180x90.
WRect CDescriptionPanel::TextRect() const {
  WRect r = WRect::From(rect());
  return {r.left + m_horizontalMargin, r.top + m_verticalMargin, r.right - m_horizontalMargin,
          r.bottom - m_verticalMargin};
}

void CDescriptionPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  m_picture.Draw(p, 0, 0);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(TextRect().ToQRect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(m_text));
}

}  // namespace UI
