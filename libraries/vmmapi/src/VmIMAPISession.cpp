#include "VmIMAPISession.h"

#include <cstring>

#include "VmExceptionMAPI.h"
#include "VmSPropValue.h"

#define VM_THROW_SESSION(hr, text, method) throw Error::VmExceptionMAPI((hr), (text), "VmMAPISession", (method), __LINE__)

HRESULT VmIMAPISession::MAPILogonEx(const std::string& profile, const std::string& password, ULONG flags) {
  Release();
  HRESULT hr = VmMAPIModule::Instance().MAPILogonEx(0, const_cast<LPTSTR>(profile.c_str()),
                                                    const_cast<LPTSTR>(password.c_str()), flags, &this->p);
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
  CComPtr<IMAPITable> table;
  HRESULT hr = this->p->GetMsgStoresTable(0, &table);
  if (FAILED(hr) || !table)
    VM_THROW_SESSION(hr, "GetDefaultMsgStore: GetMsgStoresTable failed.", "VmIMAPISession::OpenDefaultMsgStore");
  SizedSPropTagArray(4, columns) = {4, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_DEFAULT_STORE, PR_MDB_PROVIDER}};
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                                               0, &rows);
  if (FAILED(hr) || !rows.IsValid())
    VM_THROW_SESSION(hr, "GetDefaultMsgStore: HrQueryAllRows on message stores table failed.",
                     "VmIMAPISession::OpenDefaultMsgStore");
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues < 4 || !row.lpProps) continue;
    const SPropValue* v = row.lpProps;
    if (v[0].ulPropTag != PR_ENTRYID || v[3].ulPropTag != PR_MDB_PROVIDER) continue;
    if (v[3].Value.bin.cb == sizeof(kVmExcludedStoreProvider) && v[3].Value.bin.lpb &&
        std::memcmp(v[3].Value.bin.lpb, kVmExcludedStoreProvider, sizeof(kVmExcludedStoreProvider)) == 0)
      continue;
    // Only a present, true flag makes the default store; an error column
    // carries an error code where the flag would be.
    if (v[2].ulPropTag != PR_DEFAULT_STORE || v[2].Value.b == 0) continue;
    hr = this->p->OpenMsgStore(0, v[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(v[0].Value.bin.lpb), &IID_IMsgStore,
                               flags, &store);
    if (FAILED(hr) || !store)
      VM_THROW_SESSION(hr, "Error opening default mailbox in the MAPI profile.", "VmIMAPISession::OpenDefaultMsgStore");
    return store;
  }
  return store;
}

HRESULT VmIMAPISession::OpenFolder(const SBinary& folderId, const SBinary& storeId, VmIMAPIFolder& out, ULONG flags) {
  if (!this->p) return E_FAIL;
  VmIMsgStore store;
  HRESULT hr = this->p->OpenMsgStore(0, storeId.cb, reinterpret_cast<LPENTRYID>(storeId.lpb), nullptr,
                                     MDB_NO_DIALOG | MAPI_BEST_ACCESS | MDB_NO_MAIL, &store.p);
  if (!store.p) return FAILED(hr) ? hr : E_FAIL;
  return store.OpenEntry(folderId, out, flags);
}
