// The small information icon that carries a tooltip for the control beside it.
#pragma once

#include <QWidget>

#include "ImageEx.h"

namespace UI {

class CStaticTooltip : public QWidget {
  Q_OBJECT
 public:
  explicit CStaticTooltip(QWidget* parent = nullptr);
  const CImageEx& GetPicture() const { return m_picture; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CImageEx m_picture;
};

}  // namespace UI
