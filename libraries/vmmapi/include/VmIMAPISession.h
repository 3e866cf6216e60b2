// The session holder: logon to a profile and its default message store.
#pragma once

#include <string>

#include "VmIMAPIFolder.h"
#include "VmIMsgStore.h"
#include "VmMAPIHolder.h"

class VmIMAPISession : public VmMAPIContainerT<VmIMAPISession, IMAPISession>, public CComQIPtr<IMAPISession> {
  VM_MAPI_HOLDER_BODY(VmIMAPISession, IMAPISession)
  ~VmIMAPISession() override = default;

  HRESULT MAPILogonEx(const std::string& profile, const std::string& password, ULONG flags);
  CComPtr<IMsgStore> OpenDefaultMsgStore(ULONG flags);
  HRESULT OpenFolder(const SBinary& folderId, const SBinary& storeId, VmIMAPIFolder& out, ULONG flags);
};
