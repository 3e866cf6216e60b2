#include "MapiBackupFolder.h"

#include <cstring>
#include <set>
#include <string>

#include "FolderWalkers.h"
#include "StoreLog.h"
#include "StoreText.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmSPropValue.h"

#define VM_BACKUP_SOURCE "MapiBackupFolder", "CMapiBackupFolder::CMapiBackupFolder", __LINE__

namespace {

const std::u16string kPropName = u"VmBackupFolder";

// The property tag of the named property, or 0 when the store has none (and
// is not asked to create it) or cannot tell.
ULONG BackupFolderTag(IMsgStore* store, bool create) { return PublicStringsBinaryTag(store, kPropName, create); }

// The names in use in a folder, compared without regard to case.
std::set<std::string, StoreText::NoCaseLess> SubfolderNames(const VmIMAPIFolder& folder, bool trim) {
  std::set<std::string, StoreText::NoCaseLess> names;
  for (const VmIMAPIFolder& child : EnumerateSubfolders(folder)) {
    std::string name;
    if (FAILED(child.GetProp(PR_DISPLAY_NAME_A, name))) continue;
    if (trim) name = StoreText::Trim(name);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

}  // namespace

std::string CMapiBackupFolder::FreeNumberedName(const std::string& name, bool trimNames) const {
  std::set<std::string, StoreText::NoCaseLess> taken = SubfolderNames(m_folder, trimNames);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string candidate = name + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
  return std::string();
}

CMapiBackupFolder::CMapiBackupFolder(const VmIMsgStore& storeHolder) {
  VmIMsgStore store(storeHolder);
  if (store.IsEmpty()) throw Error::VmExceptionText("Invalid MAPI message store pointer!", VM_BACKUP_SOURCE);

  // The folder remembered in the store, whatever its name is now.
  ULONG tag = BackupFolderTag(store.p, false);
  if (tag != 0) {
    VmSBinary storedId;
    if (SUCCEEDED(store.GetProp(tag, storedId)) && storedId.IsValid()) {
      if (FAILED(store.OpenEntry(storedId, m_folder, MAPI_BEST_ACCESS))) m_folder.Release();
    }
  }
  if (!m_folder.IsEmpty()) return;

  // Not remembered, or gone: make it (or open the folder of that name).
  VmIMAPIFolder root(store.OpenRootFolder());
  if (root.IsEmpty()) throw Error::VmExceptionText("Failed to open root folder.", VM_BACKUP_SOURCE);
  HRESULT hr = root.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(kFolderName), const_cast<LPTSTR>(""), nullptr,
                                    OPEN_IF_EXISTS, &m_folder.p);
  if (FAILED(hr) || m_folder.IsEmpty()) {
    m_folder.Release();
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to create VmBackupFolder folder!",
                                 VM_BACKUP_SOURCE);
  }

  // Remember it. A failure here costs only the lookup by name next time
  // (the folder of that name is opened again), so it is logged, not thrown.
  VmSBinary folderId;
  m_folder.GetProp(PR_ENTRYID, folderId);
  tag = BackupFolderTag(store.p, true);
  if (tag == 0 || !folderId.IsValid()) {
    StoreLog::LogError("CMapiBackupFolder::CMapiBackupFolder", "Failed to remember the backup folder in the store.");
    return;
  }
  SPropValue value;
  std::memset(&value, 0, sizeof(value));
  value.ulPropTag = tag;
  value.Value.bin.cb = folderId.cb;
  value.Value.bin.lpb = folderId.lpb;
  hr = store.p->SetProps(1, &value, nullptr);
  if (SUCCEEDED(hr)) hr = store.p->SaveChanges(FORCE_SAVE);
  if (FAILED(hr))
    StoreLog::LogError("CMapiBackupFolder::CMapiBackupFolder", "Failed to remember the backup folder in the store.");
}
