// A tooltip that shows, under each control's short tip, a longer description
// kept per control identifier.
#pragma once

#include <QObject>
#include <QPointer>
#include <map>
#include <string>

class QWidget;

namespace UI {

// The tip's text: the label in bold over the description (none when empty).
QString ComposeToolTipText(const std::string& label, const std::string& description);

class CCustomToolTipCtrl : public QObject {
  Q_OBJECT
 public:
  explicit CCustomToolTipCtrl(QObject* parent = nullptr);

  // Adds the control as a tool with its tip text and keeps the description
  // under the control's dialog identifier, replacing an earlier one. Nothing
  // happens for a null control.
  void AddToolWithDescription(QWidget* control, const std::string& tip, const std::string& description);
  void Activate(bool on) { m_active = on; }

  // What the tip of a control shows when it opens (also what a show does).
  void OnShow(QWidget* control);
  const std::string& GetDescription() const { return m_description; }
  std::string GetToolText(QWidget* control) const;
  QString GetShownText() const { return m_shown; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::map<int, std::string> m_descriptions;
  std::map<QWidget*, std::string> m_tips;
  std::string m_description;
  QString m_shown;
  bool m_active = true;
};

}  // namespace UI
