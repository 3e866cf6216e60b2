#include "DlgOfflineModeWarning.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "UiTypes.h"
#include "VmHyperLink.h"
#include "winsys.h"

const char CDlgOfflineModeWarning::kText[] =
    "Remote host is not responding. Make sure it is online and Velmora Pairwell is running.";

CDlgOfflineModeWarning::CDlgOfflineModeWarning() : QDialog(nullptr) {
  setWindowTitle("Velmora Pairwell");
  setFixedSize(405, 84);
  m_icon = new QLabel(this);
  UI::SetDlgCtrlID(m_icon, 1103);
  m_icon->setGeometry(12, 12, 32, 32);
  m_text = new QLabel(kText, this);
  UI::SetDlgCtrlID(m_text, 1127);
  m_text->setWordWrap(true);
  m_text->setGeometry(56, 10, 335, 34);
  m_link = new VmHyperLink("Learn more...", this);
  UI::SetDlgCtrlID(m_link, 1116);
  m_link->move(56, 52);
  auto* ok = new QPushButton("OK", this);
  ok->setGeometry(width() - 87, 50, 75, 24);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void CDlgOfflineModeWarning::OnInitDialog() {
  m_initialised = true;
  m_icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
  m_link->SubclassWindow();
  m_link->SetURL(Platform::LoadResString(187), std::string());
}

int CDlgOfflineModeWarning::exec() {
  if (!m_initialised) OnInitDialog();
  QDialog::exec();
  return IDOK;
}
