// The session holder: logon to a profile and its default message store.
#pragma once

#include <string>

#include "CExchangeServerProps.h"
#include "VmIMAPIFolder.h"
#include "VmIMsgStore.h"
#include "VmMAPIHolder.h"

class VmIMAPISession : public VmMAPIContainerT<VmIMAPISession, IMAPISession>, public CComQIPtr<IMAPISession> {
  VM_MAPI_HOLDER_BODY(VmIMAPISession, IMAPISession)
  ~VmIMAPISession() override = default;

  HRESULT MAPILogonEx(const std::string& profile, const std::string& password, ULONG flags);
  CComPtr<IMsgStore> OpenDefaultMsgStore(ULONG flags);
  HRESULT OpenFolder(const SBinary& folderId, const SBinary& storeId, VmIMAPIFolder& out, ULONG flags);

  // The profile's Exchange side.
  std::string GetHomeServerDN();
  CExchangeServerProps GetExchangeServerProps();
  VmSBinary GetDefaultMsgStoreEntryID();
  VmSBinary GetPublicFoldersStoreEntryID();
  CComPtr<IMsgStore> OpenPublicFoldersMsgStore();
  CComPtr<IMsgStore> OpenMsgStoreFromTable(const SBinary& entryId, ULONG flags);
  HRESULT OpenMsgStore(const SBinary& entryId, ULONG flags, IMsgStore** out);
  ULONG CompareEntryIDs(const SBinary& first, const SBinary& second);
  std::string GetProfileName();
  bool SupportsPublicFolders();

  // The home server's part of the identity's address: the text before the
  // last '/', when what follows it begins with "/cn=" in any letter case.
  static std::string HomeServerOfAddress(const std::string& address);
  // False only when the connect flags carry the no-public-folders bit.
  static bool ConnectFlagsAllowPublicFolders(LONG flags) { return (flags & 0x8000) == 0; }
};
