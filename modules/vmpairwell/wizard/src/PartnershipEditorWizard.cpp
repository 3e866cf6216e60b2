/*
 * Edits an existing partnership in a two-page wizard: the folders first, then the kind of
 * synchronization.
 */
#include "PartnershipEditorWizard.h"

CPartnershipEditorWizard::CPartnershipEditorWizard(const Sync::CSynchronizerContextPtr& context,
                                                   const CSynchroGroupPtr& group, const CSettingsPtr& settings,
                                                   BYTE partnerOnline)
    : CPairwellWizardBase(context),
      m_folders(this, context ? context->GetMapiMessageStore() : CMessageStorePtr(), settings, group, partnerOnline),
      m_syncType(this, context ? context->GetMessageStore() : IMessageStorePtr(), partnerOnline, group),
      m_group(group) {
  // The folders page sends its requests to this name, so it is set before any page can become
  // active.
  if (group) SetRemoteComputerName(group->GetName());
  AddPage(&m_folders);
  AddPage(&m_syncType);
}

CPartnershipEditorWizard::~CPartnershipEditorWizard() {
  // The pages go before the frame.
  m_group = nullptr;
}
