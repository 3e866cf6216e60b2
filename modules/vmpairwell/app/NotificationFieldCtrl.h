// The main window's error notice: red bold text in a white box with rounded
// corners.
#pragma once

#include <QFont>
#include <QWidget>
#include <string>

#include "UiTypes.h"

namespace UI {

class CNotificationFieldCtrl : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kControlId = 5000;
  explicit CNotificationFieldCtrl(QWidget* parent = nullptr);

  // A visible child over the rectangle (parent coordinates) with its bold
  // font. Nonzero on success.
  int Create(const QRect& rect, QWidget* parent);

  // The owner assigns the text directly.
  std::string m_text;
  COLORREF m_colour = RGB(255, 51, 51);

  // Where the text goes: the client area less 7 pixels on every side.
  static QRect TextRect(const QRect& client) { return client.adjusted(7, 7, -7, -7); }
  // The height the box needs at this width to show all of m_text.
  int NeededHeight(int width) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont m_font;
  bool m_hasFont = false;
};

}  // namespace UI
