#include "StaticTooltip.h"

#include <QPainter>

namespace UI {

CStaticTooltip::CStaticTooltip(QWidget* parent) : QWidget(parent) {
  m_picture.LoadFromResource(273);
  // No background of its own: the dialog shows around the icon.
  setAttribute(Qt::WA_NoSystemBackground);
  if (!m_picture.IsEmpty()) resize(m_picture.GetWidth(), m_picture.GetHeight());
}

QSize CStaticTooltip::sizeHint() const { return QSize(m_picture.GetWidth(), m_picture.GetHeight()); }

void CStaticTooltip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  m_picture.Draw(p, 0, 0);
}

}  // namespace UI
