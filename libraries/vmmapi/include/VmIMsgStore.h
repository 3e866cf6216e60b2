// The message-store holder: the store's special folders and their ids.
#pragma once

#include "VmMAPIHolder.h"

class VmIMsgStore : public VmIMAPIPropT<VmIMsgStore>,
                    public VmMAPIContainerT<VmIMsgStore, IMsgStore>,
                    public CComQIPtr<IMsgStore> {
  VM_MAPI_PROP_HOLDER_BODY(VmIMsgStore, IMsgStore)
  ~VmIMsgStore() override = default;

  // Indexes of the default folders (their ids are properties of the Inbox).
  enum DefaultFolder { Calendar = 0, Contacts = 1, Journal = 2, Notes = 3, Tasks = 4, Drafts = 7 };

  CComPtr<IMAPIFolder> OpenRootFolder();
  CComPtr<IMAPIFolder> GetInbox();
  CComPtr<IMAPIFolder> GetOutbox();
  CComPtr<IMAPIFolder> GetSentItems();
  CComPtr<IMAPIFolder> GetDeletedItems();
  CComPtr<IMAPIFolder> OpenDefaultFolder(int index);
  VmSBinary GetInboxEntryID();
  VmSBinary GetDeletedItemsEntryID();
  VmSBinary GetSentItemsEntryID();
  VmSBinary GetDefaultFolderEntryID(int index);

  ULONG CompareEntryIDs(const SBinary& first, const SBinary& second) const;
  // 0 other, 1 public folders, 2 personal folders file, 3 excluded provider.
  ULONG GetStoreKind() const;
  HRESULT DeleteFolder(IMAPIFolder* folder);
};

// The provider of stores that are never taken as the default store.
extern const BYTE kVmExcludedStoreProvider[16];
extern const BYTE kVmPSTStoreProvider[16];
extern const BYTE kVmPublicFoldersProvider[16];
