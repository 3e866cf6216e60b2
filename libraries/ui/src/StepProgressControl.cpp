/*
 * Shows progress as a row of markers, one picture for steps reached and another for those still to
 * come. The two Compute functions do the geometry without a widget; Create sizes the control with
 * one, and each paint places the markers afresh with the other.
 */
#include "StepProgressControl.h"

#include <QPainter>
#include <algorithm>

namespace UI {

std::vector<StepMarker> ComputeStepMarkers(int count, int current, int pendingWidth, int reachedWidth, int spacing) {
  std::vector<StepMarker> markers;
  int x = 0;
  for (int i = 0; i < count; ++i) {
    // The current step counts as reached, and a current of -1 leaves all pending. With 3 steps,
    // current 1, widths 10 pending and 14 reached and spacing 4, the markers start at 0, 18 and
    // 36.
    bool reached = i <= current;
    markers.push_back({x, reached});
    x += (reached ? reachedWidth : pendingWidth) + spacing;
  }
  return markers;
}

QSize ComputeStepProgressSize(int count, QSize pending, QSize reached, int spacing) {
  // Reckons each step at the wider picture, so the row fits whichever step is current: widths 10
  // and 14 with spacing 4 give 54 for 3 steps. A negative count gives width 0.
  int w = (std::max(pending.width(), reached.width()) + spacing) * std::max(count, 0);
  return QSize(w, std::max(pending.height(), reached.height()));
}

CStepProgressControl::CStepProgressControl(QWidget* parent) : QWidget(parent) {
  m_pending.LoadFromResource(208);
  m_reached.LoadFromResource(207);
}

bool CStepProgressControl::Create(DWORD style, QPoint topLeft, QWidget* parent) {
  (void)style;
  setParent(parent);
  SetDlgCtrlID(this, 0xFFFFFF);
  QSize size = ComputeStepProgressSize(m_stepCount, QSize(m_pending.GetWidth(), m_pending.GetHeight()),
                                       QSize(m_reached.GetWidth(), m_reached.GetHeight()), m_spacing);
  // Comes after setParent, because the position is relative to the new parent; show is needed
  // since setParent hides the widget.
  setGeometry(QRect(topLeft, size));
  show();
  return true;
}

std::vector<StepMarker> CStepProgressControl::Markers() const {
  return ComputeStepMarkers(m_stepCount, m_currentStep, m_pending.GetWidth(), m_reached.GetWidth(), m_spacing);
}

void CStepProgressControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The parent's background already shows through; only the markers are drawn.
  for (const StepMarker& m : Markers()) (m.reached ? m_reached : m_pending).Draw(p, m.x, 0);
}

}  // namespace UI
