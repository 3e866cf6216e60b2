// The page the welcome page adds when this is the first installation: what
// has to be set up on the other computer. Back always returns to the welcome
// page; there is no Next and no Finish.
#pragma once

#include <QLabel>
#include <array>
#include <memory>

#include "ImageEx.h"
#include "PairwellWizardPage.h"

class CPropPageNextSteps : public CPairwellWizardPage {
  Q_OBJECT
 public:
  enum { IDD = 115 };
  explicit CPropPageNextSteps(CPairwellWizardBase* wizard);

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  long OnWizardBack() override;

  // The three steps' texts, each under its panel of the picture.
  static constexpr int kStepCount = 3;
  QLabel& GetStepText(int step) { return *m_steps[step]; }

 protected:
  void OnEraseBackground(QPainter& p) override;

 private:
  CImageEx m_picture;
  std::array<std::unique_ptr<QLabel>, kStepCount> m_steps;
};
