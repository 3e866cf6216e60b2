// The header band painted at the top of every wizard page: a picture at the
// left, the program's emblem at the right, an optional icon and the title,
// and two separator lines along the bottom.
#pragma once

#include <QFont>
#include <QPainter>
#include <string>

#include "ImageEx.h"
#include "UiTypes.h"

namespace UI {

struct HeaderLayout {
  QPoint left;    // left picture's top-left
  QPoint right;   // right picture's top-left
  QPoint icon;    // icon's top-left (with an icon)
  WRect title;    // the title's box
};

// header: the band's rectangle; sizes of the three pictures (icon empty when none).
HeaderLayout ComputeHeaderLayout(const WRect& header, QSize left, QSize right, QSize icon);

class CSyncWizardHeaderDrawer {
 public:
  CSyncWizardHeaderDrawer(UINT leftId, UINT rightId, UINT iconId);
  virtual ~CSyncWizardHeaderDrawer() = default;

  void Setup(const std::string& title, const WRect& header);
  void SetImage(UINT pngId);
  void SetTitle(const std::string& title) { m_title = title; }
  const std::string& GetTitle() const { return m_title; }

  HeaderLayout Layout() const;
  void Draw(QPainter& dc) const;

 private:
  CImageEx m_left;
  CImageEx m_right;
  CImageEx m_icon;
  std::string m_title;
  QFont m_font;
  WRect m_header;
};

}  // namespace UI
