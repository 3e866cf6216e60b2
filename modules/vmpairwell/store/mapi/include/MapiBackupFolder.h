// The store's backup folder "VmBackupFolder": deleted items and folders are
// moved into it and folder contents are copied into it before they are
// erased. Its entry id is kept in a named property of the store, so the
// folder is found again after the user renames it.
#pragma once

#include <string>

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

  // How many numbered names ("name1" ... ) are tried for a folder whose name
  // is taken in the backup folder.
  static constexpr int kMaxNameTries = 15999;

  // The first numbered form of a name ("name1", "name2", ...) that no
  // subfolder of the backup folder bears, compared without regard to case
  // (and to surrounding blanks when trimNames is set); empty when all
  // kMaxNameTries are taken.
  std::string FreeNumberedName(const std::string& name, bool trimNames) const;

 private:
  VmIMAPIFolder m_folder;
};

typedef CRefCountPtr<CMapiBackupFolder> CMapiBackupFolderPtr;
