// A row of step markers that shows how far a wizard has come: reached steps
// (up to and including the current one) and pending steps.
#pragma once

#include <QPoint>
#include <QWidget>
#include <vector>

#include "ImageEx.h"
#include "UiTypes.h"

namespace UI {

struct StepMarker {
  int x;         // left edge in the control
  bool reached;  // drawn with the reached-step picture
};

// The markers from left to right; each advances by its picture's width plus
// the spacing.
std::vector<StepMarker> ComputeStepMarkers(int count, int current, int pendingWidth, int reachedWidth, int spacing);
// The control's size for a step count.
QSize ComputeStepProgressSize(int count, QSize pending, QSize reached, int spacing);

class CStepProgressControl : public QWidget {
  Q_OBJECT
 public:
  explicit CStepProgressControl(QWidget* parent = nullptr);

  // Creates the control at topLeft, as wide as the markers need.
  bool Create(DWORD style, QPoint topLeft, QWidget* parent);

  std::vector<StepMarker> Markers() const;

  // The owner sets these directly and repaints.
  int m_stepCount = 0;
  int m_currentStep = 0;
  int m_spacing = 5;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CImageEx m_pending;
  CImageEx m_reached;
};

}  // namespace UI
