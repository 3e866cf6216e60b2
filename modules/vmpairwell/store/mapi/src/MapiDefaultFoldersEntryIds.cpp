#include "MapiDefaultFoldersEntryIds.h"

#include "FolderKind.h"
#include "VmIMAPIFolder.h"

CMapiDefaultFoldersEntryIds::CMapiDefaultFoldersEntryIds(const VmIMsgStore& storeHolder) {
  // The first failure ends the collection; what was entered stays.
  try {
    VmIMsgStore store(storeHolder);
    static const struct {
      int index;
      uint32_t kind;
    } kInboxIds[] = {
        {VmIMsgStore::Calendar, FolderKindCalendar}, {VmIMsgStore::Contacts, FolderKindContacts},
        {VmIMsgStore::Journal, FolderKindJournal},   {VmIMsgStore::Notes, FolderKindNotes},
        {VmIMsgStore::Tasks, FolderKindTasks},       {VmIMsgStore::Drafts, FolderKindDrafts},
    };
    for (const auto& id : kInboxIds) Enter(store.GetDefaultFolderEntryID(id.index).ToHexString(), id.kind);

    VmIMAPIFolder inbox(store.GetInbox());
    if (inbox.IsEmpty()) return;
    VmSBinary inboxId;
    if (FAILED(inbox.GetProp(PR_ENTRYID, inboxId)) || !inboxId.IsValid()) return;
    Enter(inboxId.ToHexString(), FolderKindInbox);

    VmSBinary sentId;
    if (FAILED(store.GetProp(PR_IPM_SENTMAIL_ENTRYID, sentId)) || !sentId.IsValid()) return;
    Enter(sentId.ToHexString(), FolderKindSentItems);
  } catch (...) {
    // Folders that are not found are simply not marked as default folders.
  }
}

void CMapiDefaultFoldersEntryIds::Enter(const std::string& entryId, uint32_t kind) {
  // An empty id (no store) names no folder; entered, it would mark the root.
  if (!entryId.empty()) emplace(entryId, kind);
}

bool CMapiDefaultFoldersEntryIds::IsDefaultFolder(const std::string& entryId) const {
  return find(entryId) != end();
}

uint32_t CMapiDefaultFoldersEntryIds::GetKind(const std::string& entryId) const {
  auto it = find(entryId);
  return it == end() ? 0 : it->second;
}
