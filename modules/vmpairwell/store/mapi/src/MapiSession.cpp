/*
 * Gives access to the folders of one opened message store: it lists them as a tree, wraps them as
 * folder objects and empties them after a backup copy. The constructor collects the default folder
 * ids and the backup folder once, and the other methods share them. Folder objects get their items
 * cache from a container shared through the session, looked up by entry id. Erasing depends on the
 * backup folder, since items are removed only after the copy into it has succeeded.
 */
#include "MapiSession.h"

#include <cstdio>

#include "FolderWalkers.h"
#include "MapiFoldersTreeBuilder.h"
#include "StoreLog.h"
#include "StoreText.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"

#define VM_SESSION_SOURCE(method) "MapiSession", "CMapiSession::" method, __LINE__

namespace {

// Adds the default mark to the descriptors of the finished tree, parents before children. The new
// value is assigned through the pointer, so the node keeps its descriptor and the other kind bits
// stay set. A node with an empty id is not marked, because CMapiDefaultFoldersEntryIds enters no
// empty ids.
void MarkDefaultFolders(const CFolderDescNodePtr& node, const CMapiDefaultFoldersEntryIdsPtr& defaults) {
  CFolderDescPtr desc = node->GetValue();
  if (defaults && defaults->IsDefaultFolder(desc->GetEntryId()))
    *desc = CFolderDesc(desc->GetEntryId(), desc->GetName(), desc->GetHasSubfolders(),
                        desc->GetKind() | FolderKindDefault);
  for (const CFolderDescNodePtr& child : node->Children()) MarkDefaultFolders(child, defaults);
}

}  // namespace

CMapiSession::CMapiSession(const VmIMAPISession& session, const VmIMsgStore& store,
                           const CFolderCacheContainerPtr& folderCaches)
    : m_session(session), m_store(store), m_folderCaches(folderCaches) {
  // An unreadable store id does not stop the session from being made. It shows later, when
  // COutlookFolder::SaveItem refuses to store into a folder whose store id is not valid.
  if (FAILED(m_store.GetProp(PR_ENTRYID, m_storeEntryId))) m_storeEntryId.Clear();
  m_defaultFolders = new CMapiDefaultFoldersEntryIds(m_store);
  // Unlike the default folder ids, whose constructor swallows its errors, this one throws when the
  // backup folder can be neither opened nor created. So no session exists without one.
  m_backupFolder = new CMapiBackupFolder(m_store);
}

CRefCountPtr<CFolderDescTree> CMapiSession::GetFoldersTree() {
  CRefCountPtr<CFolderDescTree> tree(new CFolderDescTree(CFolderDescPtr(new CFolderDesc())));
  CFolderDescNodePtr root(tree.Get());
  // The builder needs the root node in place and fills it; marking has to wait until all nodes are
  // there.
  CMapiFoldersTreeBuilder(m_store, root, m_defaultFolders).Proceed();
  MarkDefaultFolders(root, m_defaultFolders);
  return tree;
}

// Returns an empty folder, without throwing, for a malformed id or a failed open, so callers must
// test the result. An empty id opens the root folder here, which FindFolder rules out before
// calling.
VmIMAPIFolder CMapiSession::OpenFolder(const std::string& entryId) {
  VmIMAPIFolder folder;
  if (entryId.empty()) return VmIMAPIFolder(m_store.OpenRootFolder());
  VmSBinary id(entryId.c_str());
  if (!id.IsValid()) return folder;
  if (FAILED(m_store.OpenEntry(id, folder, MAPI_BEST_ACCESS))) folder.Release();
  return folder;
}

// Returns null when there is no cache for the folder; both callers turn that into an exception.
IFolderPtr CMapiSession::MakeFolder(const VmIMAPIFolder& folder, const std::string& entryId) {
  CFolderCachePtr cache = m_folderCaches ? m_folderCaches->GetOrCreateCache(entryId) : CFolderCachePtr();
  if (!cache) return IFolderPtr();
  // The path is worked out only when the folder's name is first asked for. The function therefore
  // holds its own copies of folder and store: the session may be a temporary copy that is gone by
  // then.
  VmIMsgStore store = m_store;
  auto path = [folder, store]() { return folder.GetFolderPath(store.p, '\\'); };
  return IFolderPtr(new COutlookFolder(folder, m_storeEntryId, path, cache, m_backupFolder));
}

IFolderPtr CMapiSession::FindFolder(const std::string& entryId) {
  // No entry id names no folder: a pair whose folder is still to be made
  // must never be taken for the top of the store (GetRootFolder is that).
  if (entryId.empty()) return IFolderPtr();
  VmIMAPIFolder folder = OpenFolder(entryId);
  // A folder that cannot be opened gives null, while one that opens but fails afterwards throws.
  // Callers can so tell a missing folder from a broken one.
  if (folder.IsEmpty()) return IFolderPtr();
  VmSBinary id;
  HRESULT hr = folder.GetProp(PR_ENTRYID, id);
  if (FAILED(hr) || !id.IsValid())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to get folder EntryID",
                                 VM_SESSION_SOURCE("FindFolder"));
  // The cache is looked up by the id read back from the opened folder, not by the caller's text,
  // so the key does not depend on how the folder was asked for.
  IFolderPtr result = MakeFolder(folder, id.ToHexString());
  if (!result) throw Error::VmExceptionText("Failed to get folder items cache.", VM_SESSION_SOURCE("FindFolder"));
  return result;
}

IFolderPtr CMapiSession::GetRootFolder() {
  VmIMAPIFolder folder(m_store.OpenRootFolder());
  VmSBinary id;
  // A root that did not open gets an error code here, so that the check below reports both
  // failures.
  HRESULT hr = folder.IsEmpty() ? MAPI_E_NOT_FOUND : folder.GetProp(PR_ENTRYID, id);
  if (FAILED(hr) || !id.IsValid())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to get root folder EntryID",
                                 VM_SESSION_SOURCE("GetRootFolder"));
  IFolderPtr result = MakeFolder(folder, id.ToHexString());
  if (!result)
    throw Error::VmExceptionText("Failed to get root folder items cache", VM_SESSION_SOURCE("GetRootFolder"));
  return result;
}

// The first test that matches decides, so the order matters when several bits are set: a kind with
// both the mail and the tasks bit gives the inbox. A kind that matches none gives an empty string.
std::string CMapiSession::GetDefaultFolderEntryId(uint32_t kind) {
  if (kind & FolderKindMail) return m_store.GetInboxEntryID().ToHexString();
  if (kind & FolderKindTasks) return m_store.GetDefaultFolderEntryID(VmIMsgStore::Tasks).ToHexString();
  if (kind & FolderKindJournal) return m_store.GetDefaultFolderEntryID(VmIMsgStore::Journal).ToHexString();
  if (kind & FolderKindContacts) return m_store.GetDefaultFolderEntryID(VmIMsgStore::Contacts).ToHexString();
  if (kind & FolderKindCalendar) return m_store.GetDefaultFolderEntryID(VmIMsgStore::Calendar).ToHexString();
  if (kind & FolderKindNotes) return m_store.GetDefaultFolderEntryID(VmIMsgStore::Notes).ToHexString();
  if (kind & FolderKindInbox) return m_store.GetInboxEntryID().ToHexString();
  if (kind & FolderKindOutbox) return EntryIdText(VmIMAPIFolder(m_store.GetOutbox()));
  if (kind & FolderKindSentItems) return EntryIdText(VmIMAPIFolder(m_store.GetSentItems()));
  if (kind & FolderKindDeletedItems) return m_store.GetDeletedItemsEntryID().ToHexString();
  if (kind & FolderKindDrafts) return m_store.GetDefaultFolderEntryID(VmIMsgStore::Drafts).ToHexString();
  return std::string();
}

// Turns every failure into false; the reason reaches only the log.
bool CMapiSession::EraseFolderContents(const std::string& entryId) {
  try {
    EraseFolderContentsOrThrow(entryId);
    return true;
  } catch (const Error::VmException& e) {
    StoreLog::LogException("CMapiSession::EraseFolderContents", e);
  } catch (...) {
    StoreLog::LogError("CMapiSession::EraseFolderContents", "Unhandled Exception while erasing folder content.");
  }
  return false;
}

void CMapiSession::EraseFolderContentsOrThrow(const std::string& entryId) {
  if (entryId.empty())
    throw Error::VmExceptionText("Failed to eares folder content. Empty EntryID provided",
                                 VM_SESSION_SOURCE("EraseFolderContents"));
  // Checked before the folder is even opened, because without a place for the copy nothing may be
  // erased.
  VmIMAPIFolder backup = m_backupFolder ? m_backupFolder->GetFolder() : VmIMAPIFolder();
  if (backup.IsEmpty())
    throw Error::VmExceptionText("Failed to erase folder content. Unable to get backup folder",
                                 VM_SESSION_SOURCE("EraseFolderContents"));

  VmSBinary id(entryId.c_str());
  VmIMAPIFolder folder;
  HRESULT hr = id.IsValid() ? m_store.OpenEntry(id, folder, MAPI_BEST_ACCESS) : MAPI_E_INVALID_ENTRYID;
  if (FAILED(hr) || folder.IsEmpty())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL,
                                 "Failed to erase folder content. Failed to open folder with given EntryID",
                                 VM_SESSION_SOURCE("EraseFolderContents"));
  // CopyFolder is called on the folder that contains the one to copy, so the parent has to be
  // opened as well.
  VmSBinary parentId;
  hr = folder.GetProp(PR_PARENT_ENTRYID, parentId);
  if (FAILED(hr) || !parentId.IsValid())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to erase folder content. Failed to get parent EntryID",
                                 VM_SESSION_SOURCE("EraseFolderContents"));
  VmIMAPIFolder parent;
  hr = m_store.OpenEntry(parentId, parent, MAPI_BEST_ACCESS);
  if (FAILED(hr) || parent.IsEmpty())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to erase folder content. Failed to open parent folder",
                                 VM_SESSION_SOURCE("EraseFolderContents"));

  // A copy of the folder and its items (no subfolders) into the backup
  // folder comes first: without it nothing is deleted.
  auto copy = [&](const char* newName) {
    // A null name keeps the folder's own name. The flags lack MAPI_UNICODE, so a given name is
    // read as 8-bit text.
    return parent.p->CopyFolder(id.cb, id.AsEntryID(), &IID_IMAPIFolder, backup.p, const_cast<LPTSTR>(newName), 0,
                                nullptr, 0);
  };
  hr = copy(nullptr);
  // An earlier backup already uses the name. If the backup folder holds "Projects" and
  // "Projects1", the copy becomes "Projects2". Names are compared trimmed and without regard to
  // case, so " projects1" counts as taken too.
  if (hr == MAPI_E_COLLISION) {
    std::string name;
    hr = folder.GetProp(PR_DISPLAY_NAME_A, name);
    name = StoreText::Trim(name);
    if (FAILED(hr) || name.empty())
      throw Error::VmExceptionMAPI(
          FAILED(hr) ? hr : E_FAIL,
          "Failed to erase folder content. Failed to get folder display name while handling name collision.",
          VM_SESSION_SOURCE("EraseFolderContents"));
    std::string candidate = m_backupFolder->FreeNumberedName(name, true);
    // An empty candidate means that all kMaxNameTries numbers are in use.
    if (candidate.empty())
      throw Error::VmExceptionMAPI(MAPI_E_COLLISION, "Failed to erase folder content. Unable to backup current folder",
                                   VM_SESSION_SOURCE("EraseFolderContents"));
    // This second copy is not tried again: another collision throws like any other error, and the
    // items stay.
    hr = copy(candidate.c_str());
    if (FAILED(hr))
      throw Error::VmExceptionMAPI(hr, "Failed to copy renamed folder - New name " + candidate,
                                   VM_SESSION_SOURCE("EraseFolderContents"));
  } else if (FAILED(hr)) {
    throw Error::VmExceptionMAPI(hr, "Failed to erase folder content. Unable to backup current folder",
                                 VM_SESSION_SOURCE("EraseFolderContents"));
  }

  CComPtr<IMAPITable> table;
  hr = folder.p->GetContentsTable(0, &table);
  if (FAILED(hr) || !table)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to erase folder content. Failed to get contents table!",
                                 VM_SESSION_SOURCE("EraseFolderContents"));
  // Reached only when one of the two copies succeeded.
  CMAPIFolderCleaner(table, folder).Proceed();
}
