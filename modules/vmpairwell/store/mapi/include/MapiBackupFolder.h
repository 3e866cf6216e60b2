// The store's backup folder "VmBackupFolder": deleted items and folders are
// moved into it and folder contents are copied into it before they are
// erased. Its entry id is kept in a named property of the store, so the
// folder is found again after the user renames it.
#pragma once

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmIMAPIFolder.h"
#include "VmIMsgStore.h"

class CMapiBackupFolder : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr const char* kFolderName = "VmBackupFolder";

  // Finds or creates the folder; throws when it can be neither.
  explicit CMapiBackupFolder(const VmIMsgStore& store);
  ~CMapiBackupFolder() override = default;

  // A new reference to the same folder.
  VmIMAPIFolder GetFolder() const { return m_folder; }

 private:
  VmIMAPIFolder m_folder;
};

typedef CRefCountPtr<CMapiBackupFolder> CMapiBackupFolderPtr;
