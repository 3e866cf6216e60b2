// A panel that shows a picture with a wrapped text over it.
#pragma once

#include <QWidget>
#include <string>

#include "ImageEx.h"
#include "UiTypes.h"

namespace UI {

class CDescriptionPanel : public QWidget {
  Q_OBJECT
 public:
  explicit CDescriptionPanel(UINT pngId, QWidget* parent = nullptr);

  // Takes the picture's size (what subclassing a dialog item does).
  void SubclassWindow();
  void SetText(const std::string& text) {
    m_text = text;
    update();
  }
  const std::string& GetText() const { return m_text; }
  // The text's area: the panel shrunk by the margins.
  WRect TextRect() const;

  std::string m_text;
  int m_verticalMargin = 20;
  int m_horizontalMargin = 20;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CImageEx m_picture;
};

}  // namespace UI
