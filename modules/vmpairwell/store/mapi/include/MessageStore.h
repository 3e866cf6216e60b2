// The single door to this computer's Outlook data: folder trees, folders,
// erasing folder contents, the list of profiles and the folders' item
// caches. Every profile-based call goes to that profile's cached session.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderCache.h"
#include "FolderDesc.h"
#include "MapiSessionCache.h"
#include "OutlookFolder.h"
#include "VmFsPathT.h"

struct SProfilesList {
  std::list<std::string> profiles;
  // Empty when no profile is marked as the default.
  std::string defaultProfile;
};

class IMessageStore : public CRefCountedT<FreeThreadedModel> {
 public:
  ~IMessageStore() override = default;
  virtual CRefCountPtr<CFolderDescTree> GetFoldersTree(const std::string& profile) = 0;
  virtual IFolderPtr FindFolder(const std::string& profile, const std::string& entryId) = 0;
  virtual IFolderPtr GetRootFolder(const std::string& profile) = 0;
  virtual bool EraseFolderContents(const std::string& profile, const std::string& entryId) = 0;
  virtual SProfilesList GetProfiles() = 0;
  virtual CFolderCachePtr GetFolderCache(const std::string& entryId) = 0;
  // Writes the folder caches' unsaved changes (items saved one by one are
  // written when due, see IFolder::SaveCacheSoon).
  virtual void SaveFolderCaches() {}
};

typedef CRefCountPtr<IMessageStore> IMessageStorePtr;

class CMessageStore : public IMessageStore {
 public:
  // Opens the folder caches in the program's data folder; no logon yet.
  CMessageStore();
  // The same over another data folder.
  explicit CMessageStore(const VmFsPath& dataFolder);
  ~CMessageStore() override;

  // The program's data folder: "Velmora/Pairwell" in the per-user
  // application-data folder; the relative "Pairwell" when that cannot be had.
  static VmFsPath GetDataFolder();

  CRefCountPtr<CFolderDescTree> GetFoldersTree(const std::string& profile) override;
  IFolderPtr FindFolder(const std::string& profile, const std::string& entryId) override;
  IFolderPtr GetRootFolder(const std::string& profile) override;
  bool EraseFolderContents(const std::string& profile, const std::string& entryId) override;
  SProfilesList GetProfiles() override;
  // The folder's existing cache; never creates one.
  CFolderCachePtr GetFolderCache(const std::string& entryId) override;
  void SaveFolderCaches() override;

  VmIMAPIFolder OpenMapiFolder(const std::string& profile, const std::string& entryId);
  std::string GetDefaultFolderEntryId(const std::string& profile, uint32_t kind);

  CFolderCacheContainerPtr GetFolderCacheContainer() const { return m_folderCaches; }
  CMapiSessionCachePtr GetSessionCache() const { return m_sessions; }

 private:
  CFolderCacheContainerPtr m_folderCaches;
  CMapiSessionCachePtr m_sessions;
};

typedef CRefCountPtr<CMessageStore> CMessageStorePtr;
