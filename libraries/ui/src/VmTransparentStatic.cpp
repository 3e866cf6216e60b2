/*
 * Draws a text label without a background of its own. Windows static styles are first turned into
 * DrawText flags, and DrawTextWithFlags then turns those into Qt alignment, wrapping and ellipsis.
 * The hyperlink control draws through the same function with flags of its own.
 */
#include "VmTransparentStatic.h"

#include <QPainter>

namespace UI {

UINT TransparentStaticDrawFlags(DWORD style) {
  UINT flags = 0;
  if (style & SS_RIGHT) flags |= DT_RIGHT;
  if (style & SS_CENTER) flags |= DT_CENTER;
  if (style & SS_CENTERIMAGE) flags |= DT_VCENTER | DT_SINGLELINE;
  if (style & SS_NOPREFIX) flags |= DT_NOPREFIX;
  if (style & (SS_ENDELLIPSIS | SS_PATHELLIPSIS)) flags |= DT_WORD_ELLIPSIS;
  if (style & SS_ENDELLIPSIS) flags |= DT_END_ELLIPSIS;
  if (style & SS_PATHELLIPSIS) flags |= DT_PATH_ELLIPSIS;
  // Wrapping is on unless a bit of this mask is set; SS_CENTERIMAGE and both ellipsis styles are
  // among them.
  if ((style & 0xC20C) == 0) flags |= DT_WORDBREAK;
  return flags;
}

void DrawTextWithFlags(QPainter& p, const QRect& r, const QString& text, UINT flags) {
  int align = (flags & DT_RIGHT) ? Qt::AlignRight : ((flags & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft);
  align |= (flags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
  int tf = align;
  if (flags & DT_EXPANDTABS) tf |= Qt::TextExpandTabs;
  // Unless DT_NOPREFIX is given, an ampersand marks the next letter as a mnemonic.
  if (!(flags & DT_NOPREFIX)) tf |= Qt::TextShowMnemonic;
  QString shown = text;
  if (flags & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
    // With both ellipsis flags the end wins over the middle. Shortened text is a single line, so
    // wrapping is not considered.
    Qt::TextElideMode mode = (flags & DT_PATH_ELLIPSIS) && !(flags & DT_END_ELLIPSIS) ? Qt::ElideMiddle : Qt::ElideRight;
    shown = p.fontMetrics().elidedText(text, mode, r.width());
  } else if ((flags & DT_WORDBREAK) && !(flags & DT_SINGLELINE)) {
    tf |= Qt::TextWordWrap;
  }
  p.drawText(r, tf, shown);
}

}  // namespace UI

VmTransparentStatic::VmTransparentStatic(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
  setAttribute(Qt::WA_NoSystemBackground);
}

void VmTransparentStatic::SetTextColor(COLORREF colour) {
  // Until a colour is set the pointer is null and painting uses the palette's text colour.
  if (!m_textColor) m_textColor = std::make_unique<COLORREF>(colour);
  *m_textColor = colour;
  update();
}

void VmTransparentStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(m_textColor ? UI::ToQColor(*m_textColor) : palette().color(QPalette::WindowText));
  UI::DrawTextWithFlags(p, rect(), m_text, DrawFlags());
}
