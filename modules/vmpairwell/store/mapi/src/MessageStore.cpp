/*
 * Offers the store's operations by profile name and passes each to the session of that profile.
 * The first call for a profile logs on to it and may throw for that reason. The folder caches are
 * opened before the session cache is made, because sessions hand them on to their folders.
 */
#include "MessageStore.h"

#include "ProfMan.h"

CMessageStore::CMessageStore() : CMessageStore(GetDataFolder()) {}

CMessageStore::CMessageStore(const VmFsPath& dataFolder) {
  m_folderCaches = new CFolderCacheContainer(dataFolder);
  m_folderCaches->Open();
  m_sessions = new CMapiSessionCache(m_folderCaches);
}

CMessageStore::~CMessageStore() {
  // Sessions first, then the caches (whose container saves the index).
  m_sessions.Release();
  m_folderCaches.Release();
}

VmFsPath CMessageStore::GetDataFolder() {
  VmFsPath folder = VmFsPath::GetAppDataFolder("Velmora");
  // Without an application data folder the caches go to a relative path.
  if (folder.empty()) return VmFsPath("Pairwell");
  folder.Append("Pairwell");
  return folder;
}

CRefCountPtr<CFolderDescTree> CMessageStore::GetFoldersTree(const std::string& profile) {
  return m_sessions->GetSession(profile).GetFoldersTree();
}

IFolderPtr CMessageStore::FindFolder(const std::string& profile, const std::string& entryId) {
  return m_sessions->GetSession(profile).FindFolder(entryId);
}

IFolderPtr CMessageStore::GetRootFolder(const std::string& profile) {
  return m_sessions->GetSession(profile).GetRootFolder();
}

// False covers only failures of the erasing itself; a failed logon in GetSession still throws.
bool CMessageStore::EraseFolderContents(const std::string& profile, const std::string& entryId) {
  return m_sessions->GetSession(profile).EraseFolderContents(entryId);
}

// Reads the profile list without logging on to any of them. The default name is set only when
// there is a default profile.
SProfilesList CMessageStore::GetProfiles() {
  ProfMan::CProfManProfilesArray profiles;
  profiles.Load();
  SProfilesList list;
  for (const auto& kv : profiles) list.profiles.push_back(kv.first);
  CRefCountPtr<ProfMan::CProfManProfile> def = profiles.GetDefaultProfile();
  if (def) list.defaultProfile = def->GetName();
  return list;
}

// Only looks a cache up, whereas opening a folder through a session may create one.
CFolderCachePtr CMessageStore::GetFolderCache(const std::string& entryId) {
  return m_folderCaches->FindCache(entryId);
}

void CMessageStore::SaveFolderCaches() {
  if (m_folderCaches) m_folderCaches->SaveAll();
}

VmIMAPIFolder CMessageStore::OpenMapiFolder(const std::string& profile, const std::string& entryId) {
  return m_sessions->GetSession(profile).OpenFolder(entryId);
}

std::string CMessageStore::GetDefaultFolderEntryId(const std::string& profile, uint32_t kind) {
  return m_sessions->GetSession(profile).GetDefaultFolderEntryId(kind);
}
