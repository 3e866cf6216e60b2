// A check box (or option button) drawn with the program's own check pictures
// and an extra icon between the check mark and the caption.
#pragma once

#include <QImage>

#include "BCGPButtonEx.h"
#include "ImageEx.h"

namespace UI {

// Where the parts of an image check box go, in its client coordinates.
struct ImageCheckboxLayout {
  QSize size;        // the size the box fits to
  QPoint picture;    // the check picture's top-left
  QPoint icon;       // the icon's top-left (meaningful with an icon)
  WRect caption;     // the caption's rectangle
};
// picture: the check picture's size; icon: the icon's size (empty without
// one); text: the caption's extent; height: the box's current height (the
// fitted height when 0).
ImageCheckboxLayout ComputeImageCheckboxLayout(QSize picture, QSize icon, QSize text, int height = 0);

class CImageCheckbox : public CBCGPButtonEx {
  Q_OBJECT
 public:
  explicit CImageCheckbox(QWidget* parent = nullptr, Kind kind = CheckBox);
  CImageCheckbox(const QString& text, QWidget* parent = nullptr, Kind kind = CheckBox);

  // The owner loads the icon before the box is shown.
  CImageEx& GetIcon() { return m_icon; }
  void SetIcon(UINT pngId);
  // Sets the check pictures (the kit's bitmaps 184 and 185 by default; the
  // first-sync page gives its option buttons 202 and 203).
  void SetCheckPictures(UINT uncheckedBitmap, UINT checkedBitmap);

  // The fitted size; unless sizeOnly, the box is resized to it.
  QSize SizeToContent(bool sizeOnly = false);
  ImageCheckboxLayout Layout() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  WRect CaptionRect() const override;

 private:
  void Init();

  CImageEx m_icon;
  QImage m_unchecked;
  QImage m_checked;
};

}  // namespace UI
