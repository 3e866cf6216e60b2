/*
 * Logs on to MAPI and opens the default store or a folder through the session pointer the object
 * holds. A logon must come first: without it the open calls give a null store or E_FAIL. The
 * default store is found through the message stores table, and a failure to open it becomes an
 * exception meant for the user.
 */
#include "VmIMAPISession.h"

#include "MsgStoresTable.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionStoreUnavailable.h"
#include "VmSPropValue.h"

#define VM_THROW_SESSION(hr, text, method) throw Error::VmExceptionMAPI((hr), (text), "VmMAPISession", (method), __LINE__)

HRESULT VmIMAPISession::MAPILogonEx(const std::string& profile, const std::string& password, ULONG flags) {
  // Ends an earlier session, since the logon writes over the pointer.
  Release();
  HRESULT hr = VmMAPIModule::Instance().MAPILogonEx(0, const_cast<LPTSTR>(profile.c_str()),
                                                    const_cast<LPTSTR>(password.c_str()), flags, &this->p);
  // Cancelling is the user's choice, so it is returned and not thrown.
  if (hr == MAPI_E_USER_CANCEL) {
    Release();
    return hr;
  }
  if (FAILED(hr) || !this->p) {
    Release();
    VM_THROW_SESSION(hr, "Error logging on to MAPI session.", "VmIMAPISession::MAPILogonEx");
  }
  return hr;
}

CComPtr<IMsgStore> VmIMAPISession::OpenDefaultMsgStore(ULONG flags) {
  CComPtr<IMsgStore> store;
  if (!this->p) return store;
  std::string path;
  std::optional<VmSBinary> id = MsgStoresTable::DefaultStoreEntryId(
      this->p,
      {"GetDefaultMsgStore: GetMsgStoresTable failed.",
       "GetDefaultMsgStore: HrQueryAllRows on message stores table failed.", "VmIMAPISession::OpenDefaultMsgStore"},
      &path);
  // No default store in the table gives a null pointer, not an exception.
  if (!id) return store;
  HRESULT hr = this->p->OpenMsgStore(0, id->cb, id->AsEntryID(), &IID_IMsgStore, flags, &store);
  if (FAILED(hr) || !store) {
    // The user is told which file and what to do; the code goes to the log.
    if (SUCCEEDED(hr)) hr = MAPI_E_CALL_FAILED;
    throw Error::VmExceptionStoreUnavailable(Error::VmExceptionStoreUnavailable::Classify(hr, path), hr,
                                             GetProfileName(), path, "VmMAPISession",
                                             "VmIMAPISession::OpenDefaultMsgStore", __LINE__);
  }
  return store;
}

HRESULT VmIMAPISession::OpenFolder(const SBinary& folderId, const SBinary& storeId, VmIMAPIFolder& out, ULONG flags) {
  if (!this->p) return E_FAIL;
  VmIMsgStore store;
  HRESULT hr = this->p->OpenMsgStore(0, storeId.cb, reinterpret_cast<LPENTRYID>(storeId.lpb), nullptr,
                                     MDB_NO_DIALOG | MAPI_BEST_ACCESS | MDB_NO_MAIL, &store.p);
  // The pointer decides, so a success code without a store still comes back as a failure.
  if (!store.p) return FAILED(hr) ? hr : E_FAIL;
  return store.OpenEntry(folderId, out, flags);
}
