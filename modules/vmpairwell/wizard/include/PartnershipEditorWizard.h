// The editor of the current partnership: the folder page and the first-sync
// page over a copy of the current group, which the caller applies only when
// the partner was online.
#pragma once

#include "PairwellWizardBase.h"
#include "PropPageSelectFolders.h"
#include "PropPageSyncType.h"
#include "Settings.h"
#include "SynchroGroup.h"

class CPartnershipEditorWizard : public CPairwellWizardBase {
  Q_OBJECT
 public:
  // group: the copy of the current group the caller made.
  CPartnershipEditorWizard(const Sync::CSynchronizerContextPtr& context, const CSynchroGroupPtr& group,
                           const CSettingsPtr& settings, BYTE partnerOnline);
  ~CPartnershipEditorWizard() override;

  // The edited group: the folder page changed its tree vector in place.
  CSynchroGroupPtr GetSynchroGroup() const { return m_group; }

  CPropPageSelectFolders& GetFoldersPage() { return m_folders; }
  CPropPageSyncType& GetSyncTypePage() { return m_syncType; }

 private:
  CPropPageSelectFolders m_folders;
  CPropPageSyncType m_syncType;
  CSynchroGroupPtr m_group;
};
