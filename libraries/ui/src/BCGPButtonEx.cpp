/*
 * Push, check and radio buttons in one class that paint through the current Qt style but draw
 * their own dotted focus rectangle. SetKind chooses the behaviour, and painting, size hint and
 * focus geometry all branch on the kind it stored. For a focused button, paintEvent lets the style
 * draw first with its focus flag cleared, then DrawFocusRect asks FocusRect for the place, which
 * measures the caption and leaves the arithmetic to ComputeButtonFocusRect.
 */
#include "BCGPButtonEx.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>

namespace UI {

std::string StripAmpersands(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, since '&' never occurs inside a multi-byte character.
  for (char c : text)
    if (c != '&') out += c;
  return out;
}

WRect ComputeButtonFocusRect(bool checkOrRadio, DWORD style, const WRect& rect, const WRect& client, QSize text) {
  // Push buttons, and check or radio buttons that look like them, get the client area shrunk by
  // one pixel on each side; the text size plays no part.
  if (!checkOrRadio || (style & BS_PUSHLIKE)) return {client.left + 1, client.top + 1, client.right - 1, client.bottom - 1};
  WRect r = rect;
  if (style & BS_MULTILINE) {
    DWORD v = style & BS_VCENTER;
    bool bottomAligned = v == BS_BOTTOM;
    // No vertical style bit counts as centred: area 0 to 40 with 20 high text gives top 10 and,
    // with the extra pixel below, bottom 31.
    if (v == BS_VCENTER || v == 0)
      r.top = rect.top + (rect.Height() - text.height()) / 2;
    else if (bottomAligned)
      r.top = rect.bottom - text.height();
    else
      r.top = rect.top;
    r.left = rect.left - 1;
    r.right = r.left + 1 + text.width();
    r.bottom = r.top + text.height() + (bottomAligned ? 0 : 1);
  } else {
    // The text box is built first and then grown by one pixel all round: an area from left 20, 21
    // high, with 50x13 text gives 20,4,70,17 and ends as 19,3,71,18.
    r.right = r.left + text.width();
    r.top = rect.top + (rect.Height() - text.height()) / 2;
    r.bottom = r.top + text.height();
    r.left -= 1;
    r.top -= 1;
    r.right += 1;
    r.bottom += 1;
  }
  // Text taller than the button would push the rectangle outside, so it is cut to the client area,
  // vertically only.
  r.top = std::max(r.top, client.top);
  r.bottom = std::min(r.bottom, client.bottom);
  return r;
}

CBCGPButtonEx::CBCGPButtonEx(QWidget* parent, Kind kind) : QPushButton(parent), m_kind(PushButton) { SetKind(kind); }

CBCGPButtonEx::CBCGPButtonEx(const QString& text, QWidget* parent, Kind kind)
    : QPushButton(text, parent), m_kind(PushButton) {
  SetKind(kind);
}

void CBCGPButtonEx::SetKind(Kind kind) {
  m_kind = kind;
  setCheckable(kind != PushButton);
  // Auto-exclusive makes radio buttons with the same parent uncheck each other; check boxes must
  // stay independent.
  setAutoExclusive(kind == RadioButton);
  updateGeometry();
  update();
}

static void InitCheckOption(const CBCGPButtonEx* b, QStyleOptionButton& opt) {
  opt.initFrom(b);
  opt.text = b->text();
  opt.state |= b->isChecked() ? QStyle::State_On : QStyle::State_Off;
  if (b->isDown()) opt.state |= QStyle::State_Sunken;
  opt.state &= ~QStyle::State_HasFocus;  // our own focus rectangle replaces the style's
}

WRect CBCGPButtonEx::CaptionRect() const {
  if (m_kind == PushButton) return WRect::From(rect());
  QStyleOptionButton opt;
  InitCheckOption(this, opt);
  auto element = m_kind == RadioButton ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents;
  return WRect::From(style()->subElementRect(element, &opt, this));
}

WRect CBCGPButtonEx::FocusRect() const {
  WRect client = WRect::From(rect());
  bool checkOrRadio = m_kind != PushButton;
  DWORD st = GetControlStyle(this);
  WRect area = CaptionRect();
  // Measured without the mnemonic marks, because the style does not draw them as characters and
  // they would make the rectangle too wide.
  QString caption = QString::fromStdString(StripAmpersands(text().toStdString()));
  QSize extent;
  if (st & BS_MULTILINE)
    extent = fontMetrics().boundingRect(area.ToQRect(), Qt::TextWordWrap, caption).size();
  else
    extent = QSize(fontMetrics().horizontalAdvance(caption), fontMetrics().height());
  return ComputeButtonFocusRect(checkOrRadio, st, area, client, extent);
}

QSize CBCGPButtonEx::sizeHint() const {
  if (m_kind == PushButton) return QPushButton::sizeHint();
  QStyleOptionButton opt;
  InitCheckOption(this, opt);
  auto ct = m_kind == RadioButton ? QStyle::CT_RadioButton : QStyle::CT_CheckBox;
  QSize text(fontMetrics().horizontalAdvance(this->text()), fontMetrics().height());
  int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, this) +
                  style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &opt, this);
  return style()->sizeFromContents(ct, &opt, QSize(indicator + text.width() + 2, text.height() + 2), this);
}

void CBCGPButtonEx::DrawFocusRect(QPainter& p) const {
  if (!hasFocus()) return;
  WRect r = FocusRect();
  QPen pen(QColor(150, 150, 150), 1, Qt::DotLine);
  p.save();
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // A one-pixel pen makes drawRect cover one pixel more than the given width and height, hence the
  // minus one.
  p.drawRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1));
  p.restore();
}

void CBCGPButtonEx::paintEvent(QPaintEvent* event) {
  if (m_kind == PushButton) {
    QStylePainter sp(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    opt.state &= ~QStyle::State_HasFocus;
    sp.drawControl(QStyle::CE_PushButton, opt);
    DrawFocusRect(sp);
    return;
  }
  (void)event;
  QStylePainter sp(this);
  QStyleOptionButton opt;
  InitCheckOption(this, opt);
  sp.drawControl(m_kind == RadioButton ? QStyle::CE_RadioButton : QStyle::CE_CheckBox, opt);
  DrawFocusRect(sp);
}

}  // namespace UI
