// The notice that the partner does not answer. It names neither computer.
#pragma once

#include <QDialog>

class QLabel;
class VmHyperLink;

class CDlgOfflineModeWarning : public QDialog {
  Q_OBJECT
 public:
  enum { IDD = 315 };
  static const char kText[];
  CDlgOfflineModeWarning();
  void OnInitDialog();
  int exec() override;  // IDOK
  QLabel* Text() const { return m_text; }
  VmHyperLink* Link() const { return m_link; }

 private:
  bool m_initialised = false;
  QLabel* m_icon = nullptr;  // 1103
  QLabel* m_text = nullptr;  // 1127
  VmHyperLink* m_link = nullptr;  // 1116
};
