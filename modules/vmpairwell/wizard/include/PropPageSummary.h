// The last page of the new-partnership wizard: names the partner, offers to
// switch Autosync at once (saved when pressed, whatever the wizard's end)
// and carries Finish.
#pragma once

#include <QLabel>
#include <string>

#include "ImageButton.h"
#include "PairwellWizardPage.h"
#include "Settings.h"
#include "VmHyperLink.h"

class CPropPageSummary : public CPairwellWizardPage {
  Q_OBJECT
 public:
  enum { IDD = 130 };
  CPropPageSummary(CPairwellWizardBase* wizard, const CSettingsPtr& settings);

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;

  // Button 1003.
  void OnToggleAutosync();
  void UpdateAutosyncTexts();

  std::string GetRemoteComputerName() const { return m_remoteComputerName; }
  QLabel& GetSummaryText() { return m_summary; }
  QLabel& GetAutosyncText() { return m_state; }
  UI::CImageButton& GetAutosyncButton() { return m_button; }

 private:
  CSettingsPtr m_settings;
  QLabel m_state;
  UI::CImageButton m_button;
  std::string m_remoteComputerName;
  QLabel m_summary;
  VmHyperLink m_link;
};
