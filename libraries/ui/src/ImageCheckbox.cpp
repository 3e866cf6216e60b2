/*
 * A check or radio button that shows its state with one of two bitmaps, followed by an optional
 * icon and the caption. All geometry comes from ComputeImageCheckboxLayout: Layout feeds it the
 * widget's current height for painting, SizeToContent and sizeHint only take the fitted size from
 * it. Changing the icon or the check pictures resizes the widget at once.
 */
#include "ImageCheckbox.h"

#include <QPainter>
#include <algorithm>

#include "UiResources.h"

namespace UI {

namespace {
const int kPictureMargin = 10;  // the kit's horizontal margin around its button picture
const int kIconGap = 3;
}  // namespace

// Places everything from left to right. A 13x13 picture, 12x12 icon and 60x15 text give width
// 13+10+60+12+3 = 98 and height 15; the picture sits at y 1, the icon at 21,1, and the caption
// starts at 38.
ImageCheckboxLayout ComputeImageCheckboxLayout(QSize picture, QSize icon, QSize text, int height) {
  ImageCheckboxLayout l;
  bool hasIcon = icon.width() > 0 && icon.height() > 0;
  int fittedH = std::max(picture.height(), text.height());
  int w = picture.width() + kPictureMargin + text.width();
  if (hasIcon) w += icon.width() + kIconGap;
  l.size = QSize(w, fittedH);
  // A height of 0 or less means the fitted one. The given height only moves the parts; the
  // reported size stays the fitted one.
  int h = height > 0 ? height : fittedH;
  l.picture = QPoint(0, (h - picture.height()) / 2);
  l.caption = WRect{picture.width() + kPictureMargin, 0, w, h};
  if (hasIcon) {
    l.icon = QPoint(picture.width() + kPictureMargin / 2 + kIconGap, h / 2 - icon.height() / 2);
    l.caption.left += icon.width() + kIconGap;
    l.caption.right += icon.height();
  }
  return l;
}

CImageCheckbox::CImageCheckbox(QWidget* parent, Kind kind) : CBCGPButtonEx(parent, kind) { Init(); }

CImageCheckbox::CImageCheckbox(const QString& text, QWidget* parent, Kind kind) : CBCGPButtonEx(text, parent, kind) {
  Init();
}

void CImageCheckbox::Init() {
  setFlat(true);
  // This also gives the widget its first size, through SizeToContent.
  SetCheckPictures(184, 185);
}

void CImageCheckbox::SetIcon(UINT pngId) {
  m_icon.LoadFromResource(pngId);
  SizeToContent();
}

void CImageCheckbox::SetCheckPictures(UINT uncheckedBitmap, UINT checkedBitmap) {
  m_unchecked = LoadProgramBitmap(uncheckedBitmap);
  m_checked = LoadProgramBitmap(checkedBitmap);
  SizeToContent();
}

// Measures the check picture by the unchecked bitmap alone, so the caption does not shift when the
// state changes.
ImageCheckboxLayout CImageCheckbox::Layout() const {
  QSize icon = m_icon.IsEmpty() ? QSize() : QSize(m_icon.GetWidth(), m_icon.GetHeight());
  QSize text(fontMetrics().horizontalAdvance(QString::fromStdString(StripAmpersands(this->text().toStdString()))),
             fontMetrics().height());
  return ComputeImageCheckboxLayout(m_unchecked.size(), icon, text, height());
}

// With sizeOnly set, the size is worked out and returned but the widget is left as it is.
QSize CImageCheckbox::SizeToContent(bool sizeOnly) {
  QSize icon = m_icon.IsEmpty() ? QSize() : QSize(m_icon.GetWidth(), m_icon.GetHeight());
  QSize text(fontMetrics().horizontalAdvance(QString::fromStdString(StripAmpersands(this->text().toStdString()))),
             fontMetrics().height());
  QSize size = ComputeImageCheckboxLayout(m_unchecked.size(), icon, text).size;
  if (!sizeOnly) resize(size);
  return size;
}

QSize CImageCheckbox::sizeHint() const {
  QSize icon = m_icon.IsEmpty() ? QSize() : QSize(m_icon.GetWidth(), m_icon.GetHeight());
  QSize extent(fontMetrics().horizontalAdvance(text()), fontMetrics().height());
  return ComputeImageCheckboxLayout(m_unchecked.size(), icon, extent).size;
}

// The caption part alone, without check picture and icon.
WRect CImageCheckbox::CaptionRect() const { return Layout().caption; }

void CImageCheckbox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  ImageCheckboxLayout l = Layout();
  if (!isEnabled()) p.setOpacity(0.5);
  const QImage& picture = isChecked() ? m_checked : m_unchecked;
  if (!picture.isNull()) p.drawImage(l.picture, picture);
  // Needs no test for a missing icon, since an empty CImageEx draws nothing.
  m_icon.Draw(p, l.icon.x(), l.icon.y());
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(l.caption.ToQRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, text());
  // Back to full strength, so the focus rectangle is not faded with the rest.
  p.setOpacity(1.0);
  DrawFocusRect(p);
}

}  // namespace UI
