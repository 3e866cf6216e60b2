// A static text that can fit its size to its text.
#pragma once

#include <QLabel>

namespace UI {

// The fitted size for a text extent: 5 pixels wider than the text.
QSize FitToTextSize(QSize textExtent);

class CBCGPStaticEx : public QLabel {
  Q_OBJECT
 public:
  explicit CBCGPStaticEx(const QString& text = QString(), QWidget* parent = nullptr);

  // Resizes the control to its text (position kept) and repaints.
  void FitToText();
};

}  // namespace UI
