/*
 * Puts together the wizard's pages and turns their answers into a CSynchroGroup. The constructor
 * adds the pages in the order in which the frame steps through them; GetSynchroGroup takes the
 * name from the remote page and the trees and profiles from the folder page.
 */
#include "NewSyncConfigWizard.h"

#include "VmExceptionText.h"
#include "WizardText.h"
#include "winsys.h"

// A null context is accepted: the folder and sync-type pages then receive null stores.
CNewSyncConfigWizard::CNewSyncConfigWizard(const Sync::CSynchronizerContextPtr& context,
                                           const CSettingsPtr& settings, BOOL showWelcome)
    : CPairwellWizardBase(context),
      m_welcome(this),
      m_remote(this, settings),
      m_folders(this, context ? context->GetMapiMessageStore() : CMessageStorePtr(), settings),
      m_syncType(this, context ? context->GetMessageStore() : IMessageStorePtr(), 1, CSynchroGroupPtr()),
      m_summary(this, settings) {
  // Without the welcome page the remote page gets index 0 and opens first.
  if (showWelcome) AddPage(&m_welcome);
  AddPage(&m_remote);
  AddPage(&m_folders);
  AddPage(&m_syncType);
  AddPage(&m_summary);
}

CNewSyncConfigWizard::~CNewSyncConfigWizard() = default;

CSynchroGroupPtr CNewSyncConfigWizard::GetSynchroGroup() {
  const std::string name = WizardText::Trim(m_remote.GetComputerName());
  CFolderAssocDescTreeVectorPtr trees = m_folders.GetFolderAssocTrees();
  // No group is built without folder trees; the caller gets an exception instead of a null
  // pointer.
  if (!trees)
    throw Error::VmExceptionText(Platform::LoadResString(288), "SyncConfigWizard",
                                 "CNewSyncConfigWizard::GetSynchroGroup", 48);
  CSynchroGroupPtr group(new CSynchroGroup(name));
  group->SetFolderAssocTrees(trees);
  group->SetRemoteProfile(m_folders.GetRemoteProfile());
  group->SetLocalProfile(m_folders.GetLocalProfile());
  return group;
}
