// The folder holder: the folder's path, moving and deleting messages,
// finding and creating subfolders, and folder kinds by container class.
#pragma once

#include <string>

#include "VmMAPIHolder.h"

class VmIMAPIFolder : public VmIMAPIPropT<VmIMAPIFolder>,
                      public VmMAPIContainerT<VmIMAPIFolder, IMAPIFolder>,
                      public CComQIPtr<IMAPIFolder> {
  VM_MAPI_PROP_HOLDER_BODY(VmIMAPIFolder, IMAPIFolder)
  ~VmIMAPIFolder() override = default;

  // The store's name and the folder names down to this one, joined by the
  // separator.
  std::string GetFolderPath(IMsgStore* store, char separator) const;
  std::string GetFolderPath(IMAPISession* session, char separator) const;
  void DeleteMessage(const SBinary& entryId);
  bool MoveMessage(const SBinary& entryId, const VmIMAPIFolder& destination);
  bool ContainsFolder(const VmSBinary& entryId) const;
  VmIMAPIFolder OpenSubfolderByName(const std::string& name) const;
  VmIMAPIFolder CreateSubfolderWithUniqueName(const std::string& name);
  ULONG GetFolderType() const;
  static std::string GetFolderContainerClass(ULONG folderKind);

  // How many "_n" names CreateSubfolderWithUniqueName tries before giving up.
  static constexpr int kMaxUniqueNameTries = 10000;
};
