// The new-partnership wizard: welcome (before the first partnership on this
// computer), remote computer, folders, first-sync type and summary; on
// Finish its pages make a new CSynchroGroup.
#pragma once

#include "PairwellWizardBase.h"
#include "PropPageRemoteMachine.h"
#include "PropPageSelectFolders.h"
#include "PropPageSummary.h"
#include "PropPageSyncType.h"
#include "PropPageWelcome.h"
#include "Settings.h"
#include "SynchroGroup.h"

class CNewSyncConfigWizard : public CPairwellWizardBase {
  Q_OBJECT
 public:
  CNewSyncConfigWizard(const Sync::CSynchronizerContextPtr& context, const CSettingsPtr& settings, BOOL showWelcome);
  ~CNewSyncConfigWizard() override;

  // A new group from the pages; throws "Failed to setup folder assoc trees."
  // when the folder page has no tree vector.
  CSynchroGroupPtr GetSynchroGroup();

  // The enumeration the computer list shows (the program's one).
  void SetNetworkEnumThread(const CRefCountPtr<CNetworkEnumThread>& thread) {
    m_remote.SetNetworkEnumThread(thread);
  }

  CPropPageWelcome& GetWelcomePage() { return m_welcome; }
  CPropPageRemoteMachine& GetRemotePage() { return m_remote; }
  CPropPageSelectFolders& GetFoldersPage() { return m_folders; }
  CPropPageSyncType& GetSyncTypePage() { return m_syncType; }
  CPropPageSummary& GetSummaryPage() { return m_summary; }

 private:
  CPropPageWelcome m_welcome;
  CPropPageRemoteMachine m_remote;
  CPropPageSelectFolders m_folders;
  CPropPageSyncType m_syncType;
  CPropPageSummary m_summary;
};
