// The page of both wizards where the user picks the Outlook profile on each
// computer and the folders the partnership keeps in step: a simple view of
// six default-folder kinds and an advanced view of the merged folder trees.
// On Next both views go into the partnership's tree vector (tree 0 simple,
// tree 1 advanced) and the view in use becomes its active index. In the
// editor the page edits the group's own vector, cannot change the profiles,
// and is read-only while the partner is offline.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BCGPURLLinkButtonNoFocus.h"
#include "FolderAssocDescTree.h"
#include "ImageButton.h"
#include "ImageCheckbox.h"
#include "ImageEx.h"
#include "MergedFoldersTreeCtrl.h"
#include "MessageStore.h"
#include "Notifs.h"
#include "PairwellWizardPage.h"
#include "Settings.h"
#include "SimpleFolderAssocs.h"
#include "SynchroGroup.h"
#include "VmHyperLink.h"

class CPropPageSelectFolders : public CPairwellWizardPage {
  Q_OBJECT
 public:
  enum { IDD = 113 };
  static constexpr int kProfilesConnectMs = 5000;
  static constexpr int kTreeConnectMs = 10000;

  // The new-partnership form: a new empty tree vector.
  CPropPageSelectFolders(CPairwellWizardBase* wizard, const CMessageStorePtr& store, const CSettingsPtr& settings);
  // The editor form: the group's own vector and profiles.
  CPropPageSelectFolders(CPairwellWizardBase* wizard, const CMessageStorePtr& store, const CSettingsPtr& settings,
                         const CSynchroGroupPtr& group, BYTE partnerOnline);
  ~CPropPageSelectFolders() override;

  CFolderAssocDescTreeVectorPtr GetFolderAssocTrees() const { return m_trees; }
  std::string GetRemoteProfile() const { return m_remoteProfile; }
  std::string GetLocalProfile() const { return m_localProfile; }

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  long OnWizardNext() override;

  // Commands.
  void OnToggleView();
  void OnToggleProfiles();
  void OnLocalProfileChanged();
  void OnRemoteProfileChanged();
  void UpdateControls();

  void FillLocalProfilesCombo();
  void FillRemoteProfilesCombo();
  CFolderDescNodePtr GetRemoteFoldersTree();
  void ReloadFoldersTreeCtrl();
  void SetAssocsTableData();
  void StoreFolderAssocs();
  void GatherSimpleFolderAssocs();
  void StoreAdvancedTree();
  void LayoutSimpleView();

  // Controls, for the window tests.
  UI::CImageCheckbox& GetKindBox(int row) { return *m_kindBoxes[row]; }
  UI::CImageCheckbox& GetIncludeBox(int row) { return *m_includeBoxes[row]; }
  UI::CImageButton& GetViewButton() { return m_viewButton; }
  CBCGPURLLinkButtonNoFocus& GetProfilesButton() { return m_profilesButton; }
  QComboBox& GetLocalCombo() { return m_localCombo; }
  QComboBox& GetRemoteCombo() { return m_remoteCombo; }
  UI::CMergedFoldersTreeCtrl& GetTreeCtrl() { return m_tree; }
  QLabel& GetOfflineText() { return m_offlineText; }
  bool IsAdvancedView() const { return m_advanced != 0; }
  bool AreProfilesShown() const { return m_profilesShown != 0; }
  bool IsEditMode() const { return m_editMode != 0; }
  bool IsPartnerOnline() const { return m_online != 0; }
  QRect GetSimpleArea() const { return m_area; }

 protected:
  void OnEraseBackground(QPainter& p) override;
  void OnPaint(QPainter& p) override;

 private:
  void Build();
  int GetPort() const;
  // One request to the partner on a connection of its own, waited for with
  // the wizard's wait panel (CPartnerWait); the reply, null when none.
  Notifs::CNotifPtr AskPartner(const QString& waitText, std::function<Notifs::CNotifPtr()> makeRequest, int connectMs);
  // The row state of the simple view from and to the boxes.
  CSimpleFolderAssocs ReadBoxes() const;
  void ProfileChanged(QComboBox& combo, std::string& stored);

  CMessageStorePtr m_store;
  CSettingsPtr m_settings;
  CFolderAssocDescTreeVectorPtr m_trees;
  std::array<std::unique_ptr<UI::CImageCheckbox>, CSimpleFolderAssocs::RowCount> m_kindBoxes;
  std::array<std::unique_ptr<UI::CImageCheckbox>, CSimpleFolderAssocs::RowCount> m_includeBoxes;
  UI::CImageButton m_viewButton;
  CBCGPURLLinkButtonNoFocus m_profilesButton;
  QComboBox m_localCombo;
  QComboBox m_remoteCombo;
  QLabel m_localLabel;
  QLabel m_remoteLabel;
  VmHyperLink m_link;
  UI::CMergedFoldersTreeCtrl m_tree;
  QLabel m_keyLabel;
  QLabel m_greenLabel;
  QLabel m_redLabel;
  QLabel m_blackLabel;
  CImageEx m_keyPicture;
  CImageEx m_offlinePicture;
  QWidget m_offlineIcon;
  QLabel m_offlineText;
  QRect m_area;
  int m_rowHeight = 0;
  BYTE m_editMode = 0;
  BYTE m_profilesShown = 0;
  BYTE m_advanced = 0;
  BYTE m_online = 1;
  std::string m_remoteProfile;
  std::string m_localProfile;
  // Guards the combos' change signals while the page fills them.
  bool m_filling = false;
};
