#include "PropPageNextSteps.h"

#include "PairwellWizardBase.h"
#include "winsys.h"

CPropPageNextSteps::CPropPageNextSteps(CPairwellWizardBase* wizard)
    : CPairwellWizardPage(wizard, IDD, "Further Steps", 225, 209) {}

BOOL CPropPageNextSteps::OnInitDialog() {
  m_picture.LoadFromResource(312, "PNG");
  GetHeader().Setup(Platform::LoadResString(126), GetHeaderRect());
  return TRUE;
}

BOOL CPropPageNextSteps::OnSetActive() {
  m_wizard->ShowButton(CPairwellWizardBase::kIdBack, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdCancel, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdNext, false);
  m_wizard->ShowButton(CPairwellWizardBase::kIdFinish, false);
  // Hidden for the rest of the wizard: no page shows it again.
  m_wizard->GetStepBar().hide();
  return TRUE;
}

long CPropPageNextSteps::OnWizardBack() {
  // Back to the welcome page, not to the page added before this one.
  m_wizard->SetActivePage(0);
  return kStay;
}

void CPropPageNextSteps::OnEraseBackground(QPainter& p) {
  const UI::WRect header = GetHeaderRect();
  m_picture.Draw(p, header.left + 15, header.Height() + 15);
}
