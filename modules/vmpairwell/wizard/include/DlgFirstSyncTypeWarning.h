// The warning shown before the user settles on the first-sync type that keeps
// the items of both computers.
#pragma once

#include <QDialog>

#include "ImageEx.h"

class QLabel;
class VmHyperLink;

class CDlgFirstSyncTypeWarning : public QDialog {
  Q_OBJECT
 public:
  enum { IDD = 180 };
  CDlgFirstSyncTypeWarning();
  void OnInitDialog();
  int exec() override;  // IDOK or IDCANCEL
  VmHyperLink* Link() const { return m_link; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_initialised = false;
  QLabel* m_bold = nullptr;  // 1120
  VmHyperLink* m_link = nullptr;  // 1118
  CImageEx m_picture;  // 301
};
