/*
 * Finds, names, creates and empties out parts of a MAPI folder tree through the wrapped interface
 * pointer. Paths are built by climbing from a folder to its ancestors, while searches go down
 * through hierarchy tables. Lookups answer a missing folder or store with an empty or false
 * result. Deleting a message and creating a folder throw when MAPI reports failure.
 */
#include "VmIMAPIFolder.h"

#include "FolderKind.h"

#include <strings.h>

#include <algorithm>

#include "VmExceptionMAPI.h"
#include "VmIMAPISession.h"
#include "VmIMsgStore.h"

namespace {

// The results of GetProp are not looked at: a name that stays empty is the sign to try the owner's
// name.
std::string StoreName(VmIMsgStore& store) {
  std::string name;
  store.GetProp(PR_DISPLAY_NAME_A, name);
  if (name.empty()) store.GetProp(PR_MAILBOX_OWNER_NAME_A, name);
  return name;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Puts ancestors' names in front until the visible root is reached, whose name is replaced by the
// store's. For B inside A in the store Mailbox, with '/', the path grows from "B" to "A/B" to
// "Mailbox/A/B".
std::string VmIMAPIFolder::GetFolderPath(IMsgStore* storePtr, char separator) const {
  if (!this->p) return std::string();
  VmIMsgStore store(storePtr);
  std::string path;
  GetProp(PR_DISPLAY_NAME_A, path);
  if (path.empty()) GetProp(PR_MAILBOX_OWNER_NAME_A, path);

  VmSBinary rootId, ownId;
  store.GetProp(PR_IPM_SUBTREE_ENTRYID, rootId);
  GetProp(PR_ENTRYID, ownId);
  // The visible root is itself shown under the store's name.
  if (rootId.IsEqual(ownId)) return StoreName(store);

  VmSBinary parentId;
  GetProp(PR_PARENT_ENTRYID, parentId);
  VmIMAPIFolder parent;
  store.OpenEntry(parentId, parent, MAPI_BEST_ACCESS);
  while (!parent.IsEmpty()) {
    // Tested before the parent's name is added, otherwise the root's own name would appear beside
    // the store's.
    if (parentId.IsEqual(rootId)) return StoreName(store) + separator + path;
    std::string name;
    parent.GetProp(PR_DISPLAY_NAME_A, name);
    path = name + separator + path;
    VmSBinary grandId;
    parent.GetProp(PR_PARENT_ENTRYID, grandId);
    // The topmost folder is its own parent in MAPI. Without this test a folder outside the visible
    // tree would keep the loop going for ever.
    if (grandId.IsEqual(parentId)) return path;  // the top of the store
    parentId = grandId;
    VmIMAPIFolder next;
    store.OpenEntry(parentId, next, MAPI_BEST_ACCESS);
    if (next.IsEmpty()) return path;
    std::string nextName;
    next.GetProp(PR_DISPLAY_NAME_A, nextName);
    // A nameless ancestor ends the climb. Going on would put an empty element in front, as in
    // "/A/B".
    if (nextName.empty()) return path;
    // parentId was moved up already. The two must stay in step, because the test at the top of the
    // loop takes parentId as the ID of parent.
    parent = next;
  }
  return path;
}

// Finds the folder's store through PR_STORE_ENTRYID, opens it without dialogs and lets the other
// overload build the path. store stays open until that call returns.
std::string VmIMAPIFolder::GetFolderPath(IMAPISession* sessionPtr, char separator) const {
  if (!this->p || !sessionPtr) return std::string();
  VmSBinary storeId;
  GetProp(PR_STORE_ENTRYID, storeId);
  if (!storeId.IsValid()) return std::string();
  VmIMAPISession session(sessionPtr);
  VmIMsgStore store;
  session.p->OpenMsgStore(0, storeId.cb, storeId.AsEntryID(), nullptr, MAPI_BEST_ACCESS | MDB_NO_DIALOG, &store.p);
  if (store.IsEmpty()) return std::string();
  return GetFolderPath(store.p, separator);
}

void VmIMAPIFolder::DeleteMessage(const SBinary& entryId) {
  if (!this->p) return;
  // ENTRYLIST needs a non-const SBinary. The copy is shallow, so the bytes still belong to the
  // caller.
  SBinary id = entryId;
  ENTRYLIST list{1, &id};
  HRESULT hr = this->p->DeleteMessages(&list, 0, nullptr, 0);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "Failed to delete MAPI message", "VmMAPIFolder", "VmIMAPIFolder::DeleteMessage",
                                 __LINE__);
  // Partial completion is a warning that FAILED does not catch. With a single message in the list
  // it means that message was not deleted.
  if (hr == MAPI_W_PARTIAL_COMPLETION)
    throw Error::VmExceptionMAPI(hr, "Failed to delete MAPI message", "VmMAPIFolder", __LINE__);
}

bool VmIMAPIFolder::MoveMessage(const SBinary& entryId, const VmIMAPIFolder& destination) {
  if (!this->p || destination.IsEmpty()) return false;
  SBinary id = entryId;
  ENTRYLIST list{1, &id};
  return SUCCEEDED(this->p->CopyMessages(&list, nullptr, destination.p, 0, nullptr, MESSAGE_MOVE));
}

// Searches depth first through the whole subtree. The folder itself does not count as contained,
// and a child that cannot be opened is passed over with what lies below it.
bool VmIMAPIFolder::ContainsFolder(const VmSBinary& entryId) const {
  if (!this->p) return false;
  CComPtr<IMAPITable> table;
  this->p->GetHierarchyTable(0, &table);
  if (!table) return false;
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
  VmSRowSet rows;
  VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                          &rows);
  if (!rows.IsValid()) return false;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    LPSPropValue id = VmSRow(rows->aRow[i]).FindProp(PR_ENTRYID);
    if (!id) continue;
    if (entryId.IsEqual(id->Value.bin)) return true;
    VmIMAPIFolder child;
    OpenEntry(id->Value.bin, child, MAPI_BEST_ACCESS);
    if (!child.IsEmpty() && child.ContainsFolder(entryId)) return true;
  }
  return false;
}

// Looks among the direct children only, ignoring case. The first name that matches settles it: if
// that folder cannot be opened, the result is empty and no further row is tried.
VmIMAPIFolder VmIMAPIFolder::OpenSubfolderByName(const std::string& name) const {
  VmIMAPIFolder result;
  if (!this->p) return result;
  CComPtr<IMAPITable> table;
  this->p->GetHierarchyTable(0, &table);
  if (!table) return result;
  // Name first, entry ID second: the loop reads them as lpProps[0] and lpProps[1].
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_A, PR_ENTRYID}};
  VmSRowSet rows;
  VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                          &rows);
  if (!rows.IsValid()) return result;
  std::string wanted = Lower(name);
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    // A row without a name has an error type in the tag and fails this comparison, so the string
    // pointer is not read.
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_A) continue;
    const char* rowName = row.lpProps[0].Value.lpszA;
    if (!rowName || Lower(rowName) != wanted) continue;
    if (row.lpProps[1].ulPropTag == PR_ENTRYID) OpenEntry(row.lpProps[1].Value.bin, result, MAPI_BEST_ACCESS);
    return result;
  }
  return result;
}

// Tries the plain name, then numbered ones: "Reports", "Reports_1", "Reports_2". Only a collision
// leads to another try; other failures end the loop at once.
VmIMAPIFolder VmIMAPIFolder::CreateSubfolderWithUniqueName(const std::string& name) {
  VmIMAPIFolder folder;
  if (!this->p) return folder;
  std::string attempt = name;
  HRESULT hr = S_OK;
  // Bounded, so a store that reports a collision for every name cannot keep
  // the caller here for ever.
  for (int counter = 0; counter <= kMaxUniqueNameTries; ++counter) {
    if (counter > 0) attempt = name + "_" + std::to_string(counter);
    // CreateFolder writes straight into folder.p, so a pointer left from an earlier try would be
    // lost.
    folder.Release();
    hr = this->p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(attempt.c_str()), const_cast<LPTSTR>(""), nullptr,
                               0, &folder.p);
    if (hr != MAPI_E_COLLISION) break;
  }
  // Also reached when the tries run out, with hr still the collision code. The message gives the
  // name asked for, not the last one tried.
  if (FAILED(hr) || folder.IsEmpty()) {
    folder.Release();
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to create folder '" + name + "'", "VmMAPIFolder",
                                 "VmIMAPIFolder::CreateSubfolderWithUniqueName", __LINE__);
  }
  return folder;
}

ULONG VmIMAPIFolder::GetFolderType() const {
  std::string cls;
  // A folder without a container class leaves cls empty, and the mapping decides what that means.
  GetProp(PR_CONTAINER_CLASS_A, cls);
  return static_cast<ULONG>(ContainerClassToFolderKind(cls));
}

std::string VmIMAPIFolder::GetFolderContainerClass(ULONG folderKind) {
  return FolderKindToContainerClass(static_cast<int32_t>(folderKind));
}
