#include "PropPageNextSteps.h"

#include "PairwellWizardBase.h"
#include "winsys.h"

namespace {
// The picture shows three panels side by side, 140 pixels apart, each 120
// pixels wide; the steps' texts go under them.
constexpr int kPanelPitch = 140;
constexpr int kPanelWidth = 120;
const char* const kStepTexts[CPropPageNextSteps::kStepCount] = {
    "Install Velmora Pairwell on the other computer.",
    "Make sure both computers are on the same local network.",
    "Start the program there, choose \"Yes, I have\" and pick this computer.",
};
}  // namespace

CPropPageNextSteps::CPropPageNextSteps(CPairwellWizardBase* wizard)
    : CPairwellWizardPage(wizard, IDD, "Further Steps", 225, 209) {
  for (int i = 0; i < kStepCount; ++i) {
    m_steps[i] = std::make_unique<QLabel>(QString::fromLatin1(kStepTexts[i]), this);
    m_steps[i]->setWordWrap(true);
    m_steps[i]->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
}

BOOL CPropPageNextSteps::OnInitDialog() {
  m_picture.LoadFromResource(312, "PNG");
  GetHeader().Setup(Platform::LoadResString(126), GetHeaderRect());
  const UI::WRect header = GetHeaderRect();
  const int pictureLeft = header.left + 15, pictureBottom = header.Height() + 15 + m_picture.GetHeight();
  for (int i = 0; i < kStepCount; ++i) {
    const int left = pictureLeft + 10 + i * kPanelPitch - 5;
    m_steps[i]->setGeometry(left, pictureBottom + 6, kPanelWidth + 10,
                            m_steps[i]->heightForWidth(kPanelWidth + 10));
  }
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
