/*
 * A button drawn from three resource pictures (normal, hover, pressed), with a small caption in
 * its bottom strip and an optional extra image. Mouse and button state select the picture through
 * CurrentPictureIndex, and paintEvent then lays the image, caption and focus rectangle over it.
 * The normal picture also fixes the widget's size.
 */
#include "ImageButton.h"

#include <QEnterEvent>
#include <QPainter>

namespace UI {

// Pressed wins over hover, as the mouse is normally over a button while it is held down. The
// result indexes m_pictures, so the constructor must load them in this order.
int ImageButtonPictureIndex(bool pushed, bool hover) { return pushed ? 2 : (hover ? 1 : 0); }

// The strip is relative to the button, not to the window's origin: a 100x80 window gives
// 0,57,100,80.
WRect ImageButtonCaptionRect(const WRect& window) {
  WRect r{0, 0, window.Width(), window.Height()};
  r.top = r.bottom - 23;
  return r;
}

// The 11-pixel system face that the program's small captions use.
static QFont SmallCaptionFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(11);
  f.setWeight(QFont::Normal);
  f.setItalic(false);
  f.setUnderline(false);
  f.setStrikeOut(false);
  return f;
}

CImageButton::CImageButton(UINT normalId, UINT hoverId, UINT pressedId, QWidget* parent)
    : CBCGPButtonEx(parent, PushButton) {
  m_pictures[0].LoadFromResource(normalId);
  m_pictures[1].LoadFromResource(hoverId);
  m_pictures[2].LoadFromResource(pressedId);
  m_font = SmallCaptionFont(font());
  setFlat(true);
  setAttribute(Qt::WA_Hover);
  SubclassWindow();
}

void CImageButton::SubclassWindow() {
  if (!m_pictures[0].IsEmpty()) resize(m_pictures[0].GetWidth(), m_pictures[0].GetHeight());
}

void CImageButton::SetImage(const QImage& image) {
  m_image = image;
  update();
}

QSize CImageButton::sizeHint() const {
  if (!m_pictures[0].IsEmpty()) return QSize(m_pictures[0].GetWidth(), m_pictures[0].GetHeight());
  return CBCGPButtonEx::sizeHint();
}

int CImageButton::CurrentPictureIndex() const { return ImageButtonPictureIndex(isDown(), m_hover); }

void CImageButton::enterEvent(QEnterEvent* event) {
  m_hover = true;
  update();
  CBCGPButtonEx::enterEvent(event);
}

void CImageButton::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  CBCGPButtonEx::leaveEvent(event);
}

void CImageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The parent's background shows through: nothing is filled here.
  const CImageEx& picture = m_pictures[CurrentPictureIndex()];
  picture.Draw(p, 0, 0);

  WRect caption = ImageButtonCaptionRect(WRect::From(rect()));
  QString text = this->text();
  // Set after the state picture, so disabling fades only the extra image and the caption.
  if (!isEnabled()) p.setOpacity(0.5);
  if (!m_image.isNull()) {
    int above = height() - 23;
    // The image needs 4 spare pixels: in an 80 high button 57 are free, so a 32 high image fits
    // and starts at y 12.
    if (above >= m_image.height() + 4) {
      p.drawImage((width() - m_image.width()) / 2, (above - m_image.height()) / 2, m_image);
    } else {
      // Not enough room above the caption: the picture goes left of the text.
      QFontMetrics fm(m_font);
      int total = m_image.width() + 4 + fm.horizontalAdvance(text);
      // Image, gap and text are centred as one block, at least 2 pixels from the left. With a 16
      // wide image, 50 wide text and a 100 wide button the total is 70, x is 15 and the caption
      // runs from 35 to 87.
      int x = std::max(2, (width() - total) / 2);
      int cy = caption.top + caption.Height() / 2;
      p.drawImage(x, cy - m_image.height() / 2, m_image);
      caption.left = x + m_image.width() + 4;
      caption.right = caption.left + fm.horizontalAdvance(text) + 2;
    }
  }
  p.setFont(m_font);
  p.setPen(QColor(110, 110, 110));
  p.drawText(caption.ToQRect(), Qt::AlignCenter | Qt::TextShowMnemonic, text);
  p.setOpacity(1.0);
  DrawFocusRect(p);
}

}  // namespace UI
