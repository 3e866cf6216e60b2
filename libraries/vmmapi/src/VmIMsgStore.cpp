/*
 * Finds and opens the standard folders of a message store, and tells what kind of store it is. A
 * folder is reached in two steps: its entry id is read from a store property, from the receive
 * folder setting or from a property of the inbox, and is then opened. The methods that return an
 * entry id stop after the first step. Without a store interface the methods give back an empty
 * result, 0 or E_FAIL; failed lookups of folders throw, while CompareEntryIDs, GetStoreKind and
 * DeleteFolder report through their return value.
 */
#include "VmIMsgStore.h"

#include <cstring>

#include "VmExceptionMAPI.h"
#include "VmIMAPIFolder.h"

// GetStoreKind compares these arrays byte for byte with PR_MDB_PROVIDER, so the bytes must stay in
// the order in which the property holds them.
const BYTE kVmExcludedStoreProvider[16] = {0x4b, 0x45, 0x06, 0xee, 0xf0, 0xb1, 0xa1, 0x47,
                                           0xaa, 0x05, 0x57, 0x29, 0x7d, 0x0a, 0x08, 0x4a};
const BYTE kVmPSTStoreProvider[16] = {0x4e, 0x49, 0x54, 0x41, 0xf9, 0xbf, 0xb8, 0x01,
                                      0x00, 0xaa, 0x00, 0x37, 0xd9, 0x6e, 0x00, 0x00};
const BYTE kVmPublicFoldersProvider[16] = {0x78, 0xb2, 0xfa, 0x70, 0xaf, 0xf7, 0x11, 0xcd,
                                           0x9b, 0xc8, 0x00, 0xaa, 0x00, 0x2f, 0xc4, 0x5a};

#define VM_THROW_STORE(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "VmMsgStore", "VmIMsgStore::" method, __LINE__)

namespace {

// Builds the tag from consecutive property ids: index 4 gives id 0x36D4 and, with PT_BINARY as
// 0x0102, the tag 0x36D40102. The index is not checked here.
ULONG DefaultFolderTag(int index) { return PROP_TAG(PT_BINARY, 0x36D0 + index); }

}  // namespace

// Opens the top of the folder tree that users see, named by PR_IPM_SUBTREE_ENTRYID, which is not
// the same as the store's own root.
CComPtr<IMAPIFolder> VmIMsgStore::OpenRootFolder() {
  CComPtr<IMAPIFolder> folder;
  if (!this->p) return folder;
  VmSBinary id;
  HRESULT hr = GetProp(PR_IPM_SUBTREE_ENTRYID, id);
  if (FAILED(hr) || !id.IsValid()) VM_THROW_STORE(hr, "Failed to get root folder ID for the message store.", "OpenRootFolder");
  ULONG type = 0;
  LPUNKNOWN unk = nullptr;
  hr = this->p->OpenEntry(id.cb, id.AsEntryID(), &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &unk);
  if (SUCCEEDED(hr) && unk) {
    // Asks the returned object for the folder interface. If it has none, folder stays null and the
    // check below throws.
    CComQIPtr<IMAPIFolder> f(unk);
    folder = f.p;
  }
  // Drops the reference that OpenEntry handed out. The folder pointer holds its own by now, so the
  // object lives on.
  if (unk) unk->Release();
  if (FAILED(hr) || !folder) VM_THROW_STORE(hr, "Failed to open the root folder of the message store.", "OpenRootFolder");
  return folder;
}

CComPtr<IMAPIFolder> VmIMsgStore::GetInbox() {
  CComPtr<IMAPIFolder> folder;
  if (!this->p) return folder;
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  // A null message class asks for the default receive folder, which is the inbox. The entry id
  // returned is a MAPI buffer that this method must free.
  HRESULT hr = this->p->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr);
  if (FAILED(hr)) {
    if (eid) VmMAPIModule::Instance().MAPIFreeBuffer(eid);
    VM_THROW_STORE(hr, "GetReceiveFolder failed.", "GetInbox");
  }
  ULONG type = 0;
  LPUNKNOWN unk = nullptr;
  hr = this->p->OpenEntry(cb, eid, &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &unk);
  // Freed straight after its last use and before the result is checked, so the throw below cannot
  // leak it.
  if (eid) VmMAPIModule::Instance().MAPIFreeBuffer(eid);
  if (SUCCEEDED(hr) && unk) {
    CComQIPtr<IMAPIFolder> f(unk);
    folder = f.p;
  }
  if (unk) unk->Release();
  if (FAILED(hr) || !folder) VM_THROW_STORE(hr, "Failed to open inbox folder.", "GetInbox");
  return folder;
}

namespace {

// Shared by the getters whose folder id is a property of the store. They pass in the error texts
// and their own name, so an exception names the method that was called and not this helper.
CComPtr<IMAPIFolder> OpenByProp(VmIMsgStore& store, ULONG tag, const char* readText, const char* openText,
                                const char* method) {
  VmSBinary id;
  HRESULT hr = store.GetProp(tag, id);
  if (FAILED(hr) || !id.IsValid()) throw Error::VmExceptionMAPI(hr, readText, "VmMsgStore", method, __LINE__);
  VmIMAPIFolder folder;
  hr = store.OpenEntry(id, folder, MAPI_BEST_ACCESS);
  if (FAILED(hr) || folder.IsEmpty()) throw Error::VmExceptionMAPI(hr, openText, "VmMsgStore", method, __LINE__);
  // The returned pointer takes its own reference, so the folder stays open when the local wrapper
  // goes out of scope.
  return CComPtr<IMAPIFolder>(folder.p);
}

}  // namespace

CComPtr<IMAPIFolder> VmIMsgStore::GetOutbox() {
  if (!this->p) return CComPtr<IMAPIFolder>();
  return OpenByProp(*this, PR_IPM_OUTBOX_ENTRYID, "Failed to find outbox in the message store.",
                    "Failed to open outbox in the message store.", "VmIMsgStore::GetOutbox");
}

CComPtr<IMAPIFolder> VmIMsgStore::GetSentItems() {
  if (!this->p) return CComPtr<IMAPIFolder>();
  return OpenByProp(*this, PR_IPM_SENTMAIL_ENTRYID, "Failed to obtain PR_IPM_SENTMAIL_ENTRYID from MsgStore",
                    "Failed to open SentItems folder.", "VmIMsgStore::GetSentItems");
}

CComPtr<IMAPIFolder> VmIMsgStore::GetDeletedItems() {
  if (!this->p) return CComPtr<IMAPIFolder>();
  return OpenByProp(*this, PR_IPM_WASTEBASKET_ENTRYID, "Failed to obtain PR_IPM_WASTEBASKET_ENTRYID from MsgStore",
                    "Failed to open DeletedItems folder.", "VmIMsgStore::GetDeletedItems");
}

// The ids of these folders are read from the inbox, not from the store, so the inbox is opened
// first. If that fails, the exception from GetInbox passes through.
CComPtr<IMAPIFolder> VmIMsgStore::OpenDefaultFolder(int index) {
  if (!this->p) return CComPtr<IMAPIFolder>();
  VmIMAPIFolder inbox(GetInbox());
  VmSBinary id;
  HRESULT hr = inbox.GetProp(DefaultFolderTag(index), id);
  if (FAILED(hr) || !id.IsValid()) VM_THROW_STORE(hr, "Failed to obtain default folder entry id.", "OpenDefaultFolder");
  VmIMAPIFolder folder;
  hr = OpenEntry(id, folder, MAPI_BEST_ACCESS);
  if (FAILED(hr) || folder.IsEmpty()) VM_THROW_STORE(hr, "Error opening default folder.", "OpenDefaultFolder");
  return CComPtr<IMAPIFolder>(folder.p);
}

// Makes the same lookup as GetInbox but does not open the folder.
VmSBinary VmIMsgStore::GetInboxEntryID() {
  VmSBinary out;
  if (!this->p) return out;
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  HRESULT hr = this->p->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr);
  if (FAILED(hr)) {
    if (eid) VmMAPIModule::Instance().MAPIFreeBuffer(eid);
    VM_THROW_STORE(hr, "GetReceiveFolder failed.", "GetInboxEntryID");
  }
  out = VmSBinary(cb, reinterpret_cast<const BYTE*>(eid));
  if (eid) VmMAPIModule::Instance().MAPIFreeBuffer(eid);
  return out;
}

VmSBinary VmIMsgStore::GetDeletedItemsEntryID() {
  VmSBinary out;
  if (!this->p) return out;
  HRESULT hr = GetProp(PR_IPM_WASTEBASKET_ENTRYID, out);
  if (FAILED(hr) || !out.IsValid())
    VM_THROW_STORE(hr, "Failed to obtain PR_IPM_WASTEBASKET_ENTRYID from MsgStore", "GetDeletedItemsEntryID");
  return out;
}

VmSBinary VmIMsgStore::GetSentItemsEntryID() {
  VmSBinary out;
  if (!this->p) return out;
  HRESULT hr = GetProp(PR_IPM_SENTMAIL_ENTRYID, out);
  if (FAILED(hr) || !out.IsValid())
    VM_THROW_STORE(hr, "Failed to obtain PR_IPM_SENTMAIL_ENTRYID from MsgStore", "GetSentItemsEntryID");
  return out;
}

// The counterpart of OpenDefaultFolder that stops at the id. It still has to open the inbox, where
// the id is kept.
VmSBinary VmIMsgStore::GetDefaultFolderEntryID(int index) {
  VmSBinary out;
  if (!this->p) return out;
  VmIMAPIFolder inbox(GetInbox());
  HRESULT hr = inbox.GetProp(DefaultFolderTag(index), out);
  if (FAILED(hr) || !out.IsValid())
    VM_THROW_STORE(hr, "Failed to find default folder entry id in the inbox.", "GetDefaultFolderEntryID");
  return out;
}

// Leaves the comparison to the store, because two entry ids with different bytes can name the same
// object. The result starts at 0, so a failed call reads as not equal.
ULONG VmIMsgStore::CompareEntryIDs(const SBinary& first, const SBinary& second) const {
  if (!this->p) return 0;
  ULONG result = 0;
  this->p->CompareEntryIDs(first.cb, reinterpret_cast<LPENTRYID>(first.lpb), second.cb,
                           reinterpret_cast<LPENTRYID>(second.lpb), 0, &result);
  return result;
}

ULONG VmIMsgStore::GetStoreKind() const {
  if (!this->p) return 0;
  VmSBinary provider;
  // The length is checked first because the comparisons below read 16 bytes. The answer 0 stands
  // for no store, an unreadable or odd-sized provider id, and a provider not listed here.
  if (FAILED(GetProp(PR_MDB_PROVIDER, provider)) || provider.cb != 16) return 0;
  if (std::memcmp(provider.lpb, kVmPSTStoreProvider, 16) == 0) return 2;
  if (std::memcmp(provider.lpb, kVmExcludedStoreProvider, 16) == 0) return 3;
  if (std::memcmp(provider.lpb, kVmPublicFoldersProvider, 16) == 0) return 1;
  return 0;
}

// MAPI deletes a folder through its parent, so the parent is opened from the folder's own
// properties and given the child's entry id. Errors come back as an HRESULT and are not thrown
// here.
HRESULT VmIMsgStore::DeleteFolder(IMAPIFolder* folder) {
  if (!this->p || !folder) return E_FAIL;
  VmIMAPIFolder f(folder);
  VmSBinary id, parentId;
  f.GetProp(PR_ENTRYID, id);
  f.GetProp(PR_PARENT_ENTRYID, parentId);
  VmIMAPIFolder parent;
  HRESULT hr = OpenEntry(parentId, parent, MAPI_BEST_ACCESS);
  if (FAILED(hr)) return hr;
  // An open that succeeds but yields no folder is reported as E_FAIL, since hr itself would look
  // like success.
  if (parent.IsEmpty()) return E_FAIL;
  return parent.p->DeleteFolder(id.cb, id.AsEntryID(), 0, nullptr, 5);
}
