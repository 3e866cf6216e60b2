// The page of both wizards where the user decides what the first
// synchronisation of the chosen pairs does: mix both folders, keep this
// computer's folder, or keep the partner's. One choice for all pairs with
// three option buttons, or a choice per pair in a grid; offered only for
// pairs never synchronised within the partnership that exist on both
// computers. Warns before a first synchronisation that mixes both folders.
#pragma once

#include <set>

#include <QButtonGroup>
#include <QLabel>
#include <string>

#include "AdvancedFolderListCtrl.h"
#include "FolderAssocDescTree.h"
#include "ImageButton.h"
#include "ImageCheckbox.h"
#include "ImageEx.h"
#include "MessageStore.h"
#include "PairwellWizardPage.h"
#include "SynchroGroup.h"
#include "VmHyperLink.h"

class CPropPageSyncType : public CPairwellWizardPage {
  Q_OBJECT
 public:
  enum { IDD = 114 };
  CPropPageSyncType(CPairwellWizardBase* wizard, const IMessageStorePtr& store, BYTE partnerOnline,
                    const CSynchroGroupPtr& group);
  ~CPropPageSyncType() override;

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  long OnWizardNext() override;
  BOOL OnWizardFinish() override;

  // Button 1003: the per-pair view on or off.
  void OnToggleView();
  // One of the option buttons was clicked.
  void OnChoiceClicked();
  void UpdateControls();
  void StoreSyncTypes();
  static std::string GetDescriptionText(int choice);
  // What text 1121 shows for a choice: the description, and for mixing the
  // continuation (1123) in the same paragraph.
  std::string GetShownText(int choice) const;

  // The choice as the option buttons show it (0 both, 1 this, 2 other).
  int ReadChoice() const;
  void WriteChoice(int choice);
  bool IsPerPairView() const { return m_perPair != 0; }
  bool IsEligible() const { return m_eligible != 0; }
  CFolderAssocDescTreePtr GetActiveTree() const { return m_tree; }
  UI::CImageCheckbox& GetOption(int choice);
  UI::CImageButton& GetViewButton() { return m_viewButton; }
  UI::CAdvancedFolderListCtrl& GetGrid() { return m_grid; }
  QLabel& GetDescription() { return m_description; }
  // 1123: its text is shown within the description, never on its own.
  QLabel& GetContinuation() { return m_continuation; }
  VmHyperLink& GetLearnMore() { return m_learnMore; }
  VmHyperLink& GetHelpLink() { return m_link; }

 protected:
  void OnEraseBackground(QPainter& p) override;
  void OnPaint(QPainter& p) override;

 private:
  // Asks before mixing; false when the user turned it down.
  bool ConfirmChoice();
  // The description as tall as its text, the link of the mixing text right
  // under it, all above the link and the view button at the bottom.
  void LayoutTexts();

  CFolderAssocDescTreePtr m_tree;
  UI::CImageButton m_viewButton;
  UI::CImageCheckbox m_thisPc;
  UI::CImageCheckbox m_otherPc;
  UI::CImageCheckbox m_bothPcs;
  QButtonGroup m_group;
  UI::CAdvancedFolderListCtrl m_grid;
  VmHyperLink m_link;
  CImageEx m_pictures[9];
  QRect m_pictureRect;
  QRect m_bannerPlace;
  QLabel m_continuation;
  QLabel m_description;
  VmHyperLink m_learnMore;
  int m_choice = 0;
  BYTE m_perPair = 0;
  BYTE m_online = 1;
  IMessageStorePtr m_store;
  CSynchroGroupPtr m_groupPtr;
  // The folders here that the partnership paired before this edit.
  std::set<std::string> m_chosenBefore;
  BYTE m_eligible = 1;
};
