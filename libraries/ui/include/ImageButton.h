// A borderless button made of three pictures (normal, hover, pressed) with a
// grey caption in its bottom band.
#pragma once

#include <QFont>
#include <QImage>

#include "BCGPButtonEx.h"
#include "ImageEx.h"

namespace UI {

// Which picture a button shows: 0 normal, 1 hover, 2 pressed.
int ImageButtonPictureIndex(bool pushed, bool hover);
// The caption's band: the button's rectangle with its top 23 pixels above its bottom.
WRect ImageButtonCaptionRect(const WRect& window);

class CImageButton : public CBCGPButtonEx {
  Q_OBJECT
 public:
  CImageButton(UINT normalId, UINT hoverId, UINT pressedId, QWidget* parent = nullptr);

  // Takes the normal picture's size (what subclassing a dialog item does).
  void SubclassWindow();
  // The kit's button image, shown above the caption when there is room, else
  // beside it.
  void SetImage(const QImage& image);

  const CImageEx& GetPicture(int index) const { return m_pictures[index]; }
  int CurrentPictureIndex() const;
  const QFont& GetCaptionFont() const { return m_font; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  CImageEx m_pictures[3];
  QFont m_font;
  QImage m_image;
  bool m_hover = false;
};

}  // namespace UI
