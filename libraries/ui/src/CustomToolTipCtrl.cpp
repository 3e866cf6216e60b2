/*
 * Shows rich tooltips, a bold label with an optional description, for registered widgets.
 * AddToolWithDescription stores the texts and installs this object as event filter; on a tooltip
 * event eventFilter has OnShow compose the text and then shows it.
 */
#include "CustomToolTipCtrl.h"

#include <QEvent>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

#include "UiTypes.h"

namespace UI {

QString ComposeToolTipText(const std::string& label, const std::string& description) {
  // Description at most 200 pixels wide, label in bold, as the program's tips look.
  QString html = QStringLiteral("<div style='max-width:200px'><b>%1</b>")
                     .arg(QString::fromStdString(label).toHtmlEscaped());
  // The description gets its own arg call: in a chained one, a label containing "%1" would have
  // that part replaced by the description.
  if (!description.empty())
    html += QStringLiteral("<br/>%1").arg(QString::fromStdString(description).toHtmlEscaped());
  return html + QStringLiteral("</div>");
}

CCustomToolTipCtrl::CCustomToolTipCtrl(QObject* parent) : QObject(parent) {}

void CCustomToolTipCtrl::AddToolWithDescription(QWidget* control, const std::string& tip,
                                                const std::string& description) {
  if (!control) return;
  try {
    bool known = m_tips.count(control) != 0;
    m_tips[control] = tip;
    // Labels are kept per widget but descriptions per control id, so widgets sharing an id show
    // the description added last.
    m_descriptions[GetDlgCtrlID(control)] = description;
    if (!known) {
      control->installEventFilter(this);
      // Without this, a new widget at the same address would count as known and get no event
      // filter.
      connect(control, &QObject::destroyed, this, [this, control] { m_tips.erase(control); });
    }
  } catch (...) {
  }
}

std::string CCustomToolTipCtrl::GetToolText(QWidget* control) const {
  auto it = m_tips.find(control);
  return it == m_tips.end() ? std::string() : it->second;
}

void CCustomToolTipCtrl::OnShow(QWidget* control) {
  try {
    auto it = m_descriptions.find(GetDlgCtrlID(control));
    m_description = it == m_descriptions.end() ? std::string() : it->second;
  } catch (...) {
    m_description.clear();
  }
  m_shown = ComposeToolTipText(GetToolText(control), m_description);
}

bool CCustomToolTipCtrl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ToolTip && m_active) {
    auto* control = qobject_cast<QWidget*>(watched);
    if (control && m_tips.count(control)) {
      OnShow(control);
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), m_shown, control);
      // Returning true ends the event here, so the widget does not show a tooltip of its own as
      // well.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace UI
