// One logged-on MAPI session with its default message store, and the
// store-level operations the message store offers on it. A small value:
// copies share the MAPI objects and helpers it holds.
#pragma once

#include <cstdint>
#include <string>

#include "FolderCache.h"
#include "FolderDesc.h"
#include "MapiBackupFolder.h"
#include "MapiDefaultFoldersEntryIds.h"
#include "OutlookFolder.h"
#include "VmIMAPIFolder.h"
#include "VmIMAPISession.h"
#include "VmIMsgStore.h"
#include "VmSBinary.h"

class CMapiSession {
 public:
  // Builds the default-folder ids and finds or creates the backup folder;
  // throws when the backup folder can be neither found nor made.
  CMapiSession(const VmIMAPISession& session, const VmIMsgStore& store,
               const CFolderCacheContainerPtr& folderCaches);
  CMapiSession(const CMapiSession&) = default;
  CMapiSession& operator=(const CMapiSession&) = default;
  virtual ~CMapiSession() = default;

  // The visible folder tree of the store; the root node stands for the root
  // folder and carries an empty descriptor; default folders are marked.
  CRefCountPtr<CFolderDescTree> GetFoldersTree();
  // Null when the folder cannot be opened; an empty id gives the root folder.
  IFolderPtr FindFolder(const std::string& entryId);
  IFolderPtr GetRootFolder();
  // An empty holder when the folder cannot be opened; an empty id opens the
  // root folder.
  VmIMAPIFolder OpenFolder(const std::string& entryId);
  // The default folder of the first kind bit set (see the table in the
  // source); empty when the kind names none.
  std::string GetDefaultFolderEntryId(uint32_t kind);
  // Copies the folder into the backup folder, then deletes every item of
  // it. False after a failure, which is logged.
  bool EraseFolderContents(const std::string& entryId);

  const VmSBinary& GetStoreEntryId() const { return m_storeEntryId; }
  VmIMAPISession GetSession() const { return m_session; }
  VmIMsgStore GetStore() const { return m_store; }
  CMapiDefaultFoldersEntryIdsPtr GetDefaultFolders() const { return m_defaultFolders; }
  CMapiBackupFolderPtr GetBackupFolder() const { return m_backupFolder; }

 private:
  IFolderPtr MakeFolder(const VmIMAPIFolder& folder, const std::string& entryId);
  void EraseFolderContentsOrThrow(const std::string& entryId);

  VmSBinary m_storeEntryId;
  VmIMAPISession m_session;
  VmIMsgStore m_store;
  CMapiDefaultFoldersEntryIdsPtr m_defaultFolders;
  CMapiBackupFolderPtr m_backupFolder;
  CFolderCacheContainerPtr m_folderCaches;
};
