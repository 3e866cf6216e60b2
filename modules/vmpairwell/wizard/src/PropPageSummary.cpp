/*
 * Shows the closing page of the wizard, which names the partner computer and lets the user switch
 * automatic synchronization on or off. The constructor creates and wires the controls, and
 * OnInitDialog gives them their resource texts and places. The partner's name is fetched again on
 * each activation, because the remote-machine page of the same wizard holds it. The toggle writes
 * to the shared settings object and saves it, and both texts are then read back from there.
 */
#include "PropPageSummary.h"

#include "PairwellWizardBase.h"
#include "PropPageRemoteMachine.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "winsys.h"

CPropPageSummary::CPropPageSummary(CPairwellWizardBase* wizard, const CSettingsPtr& settings)
    : CPairwellWizardPage(wizard, IDD, "Congratulations", 292, 209),
      m_settings(settings),
      m_state(this),
      m_button(266, 264, 265, this),
      m_summary(this),
      m_link(QStringLiteral("Learn more..."), this) {
  UI::SetDlgCtrlID(&m_state, 1115);
  UI::SetDlgCtrlID(&m_button, 1003);
  UI::SetDlgCtrlID(&m_summary, 1114);
  UI::SetDlgCtrlID(&m_link, 1083);
  m_summary.setWordWrap(true);
  m_summary.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_summary.setGeometry(kMargin + 20, kHeaderHeight + 30, kPageWidth - 2 * kMargin - 40, 60);
  QFont bold = m_state.font();
  bold.setBold(true);
  m_state.setFont(bold);
  m_state.setGeometry(kMargin + 20, kHeaderHeight + 120, 200, 26);
  connect(&m_button, &QPushButton::clicked, this, &CPropPageSummary::OnToggleAutosync);
}

BOOL CPropPageSummary::OnInitDialog() {
  m_button.SubclassWindow();
  m_button.move(kMargin + 230, kHeaderHeight + 120);
  m_link.SubclassWindow();
  m_link.SetURL(Platform::LoadResString(297), "");
  m_link.SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));
  m_link.move(kMargin + 20, kHeaderHeight + 156);
  GetHeader().Setup(Platform::LoadResString(148), GetHeaderRect());
  UpdateAutosyncTexts();
  return TRUE;
}

BOOL CPropPageSummary::OnSetActive() {
  m_wizard->ShowButton(CPairwellWizardBase::kIdBack, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdFinish, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdNext, false);
  m_wizard->ShowButton(CPairwellWizardBase::kIdCancel, false);
  try {
    CPropPageRemoteMachine* remote = m_wizard->FindPage<CPropPageRemoteMachine>();
    // A missing page becomes an exception so that it takes the same reporting path as other
    // failures here. The page is still activated, with the summary text it had before.
    if (!remote)
      throw Error::VmExceptionText(Platform::LoadResString(140), "PropPageSummary", "CPropPageSummary::OnSetActive",
                                   84);
    m_remoteComputerName = remote->GetComputerName();
    m_summary.setText(
        QString::fromStdString(FormatStr(Platform::LoadResString(147).c_str(), m_remoteComputerName.c_str())));
  } catch (...) {
    ReportException(std::current_exception());
  }
  return TRUE;
}

void CPropPageSummary::OnToggleAutosync() {
  if (!m_settings) return;
  m_settings->SetAutoSync(!m_settings->GetAutoSync());
  m_settings->Save();
  UpdateAutosyncTexts();
  update();
}

void CPropPageSummary::UpdateAutosyncTexts() {
  // Missing settings count as off, which gives texts 110 and 275. The state label and the button
  // caption change together, so they cannot contradict each other.
  const bool on = m_settings && m_settings->GetAutoSync();
  m_state.setText(QString::fromStdString(Platform::LoadResString(on ? 109 : 110)));
  m_button.setText(QString::fromStdString(Platform::LoadResString(on ? 276 : 275)));
}
