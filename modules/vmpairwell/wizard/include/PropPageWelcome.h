// The first page of the new-partnership wizard: does the program already run
// on another computer of the network? "Yes, I have" goes on to the remote
// computer page; "No, this is the first installation" shows the next-steps
// page, from which the only way on is Back.
#pragma once

#include <QLabel>

#include "DescriptionPanel.h"
#include "ImageButton.h"
#include "ImageEx.h"
#include "PairwellWizardPage.h"
#include "PropPageNextSteps.h"
#include "VmHyperLink.h"

class CPropPageWelcome : public CPairwellWizardPage {
  Q_OBJECT
 public:
  enum { IDD = 111 };
  // The question the two buttons answer, above them.
  static const char kQuestion[];
  explicit CPropPageWelcome(CPairwellWizardBase* wizard);
  ~CPropPageWelcome() override;

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;

  // Button 1003: on to the remote computer page.
  void OnYesClicked();
  // Button 1004: the next-steps page.
  void OnNoClicked();

  UI::CImageButton& GetYesButton() { return m_yes; }
  UI::CImageButton& GetNoButton() { return m_no; }
  UI::CDescriptionPanel& GetYesPanel() { return m_yesPanel; }
  UI::CDescriptionPanel& GetNoPanel() { return m_noPanel; }
  VmHyperLink& GetLink() { return m_link; }
  QLabel& GetQuestion() { return m_question; }
  CPropPageNextSteps& GetNextStepsPage() { return m_nextSteps; }
  QRect GetPictureRect() const { return m_picturePlace; }

 protected:
  void OnPaint(QPainter& p) override;

 private:
  UI::CImageButton m_yes;
  UI::CImageButton m_no;
  UI::CDescriptionPanel m_yesPanel;
  UI::CDescriptionPanel m_noPanel;
  CImageEx m_picture;
  QRect m_picturePlace;
  VmHyperLink m_link;
  QLabel m_question;
  CPropPageNextSteps m_nextSteps;
};
