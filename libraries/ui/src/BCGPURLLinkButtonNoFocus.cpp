/*
 * A flat button that looks like an underlined link and opens m_url when clicked. Hovering only
 * changes the text colour: the enter and leave handlers set m_hover and ask for a repaint.
 */
#include "BCGPURLLinkButtonNoFocus.h"

#include <QEnterEvent>
#include <QPainter>

#include "winsys.h"

CBCGPURLLinkButtonNoFocus::CBCGPURLLinkButtonNoFocus(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // The Tab key can reach the link, but a mouse click does not take the focus from another
  // control.
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QPushButton::clicked, this, [this] { OnClicked(); });
}

void CBCGPURLLinkButtonNoFocus::OnClicked() {
  if (m_defaultClick || m_url.empty()) return;
  ShellExecuteA(nullptr, "open", m_url.c_str(), nullptr, nullptr, SW_SHOW);
}

QSize CBCGPURLLinkButtonNoFocus::sizeHint() const {
  QFontMetrics fm(font());
  // The 4 extra pixels of width are the 2 pixel margins paintEvent leaves on either side.
  return QSize(fm.horizontalAdvance(text()) + 4, fm.height() + 4);
}

void CBCGPURLLinkButtonNoFocus::enterEvent(QEnterEvent* event) {
  m_hover = true;
  update();
  QPushButton::enterEvent(event);
}

void CBCGPURLLinkButtonNoFocus::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  QPushButton::leaveEvent(event);
}

void CBCGPURLLinkButtonNoFocus::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QFont f = font();
  f.setUnderline(true);
  p.setFont(f);
  p.setPen(m_hover ? QColor(80, 80, 80) : QColor(0, 0, 0));
  p.drawText(rect().adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, text());
  // No focus rectangle, by design.
}
