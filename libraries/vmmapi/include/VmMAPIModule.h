// The one road to the MAPI library: every MAPI entry point the program calls
// goes through the process-wide module, which forwards it to the library's
// entry points (bound by name at the module's first use) or, when switched
// to it, to a proxy of its own.
#pragma once

#include "CRefCountPtr.h"
#include "VmMAPIDllProxy.h"
#include "winsys.h"

class VmMAPIModule {
 public:
  static VmMAPIModule& Instance();
  virtual ~VmMAPIModule();
  VmMAPIModule(const VmMAPIModule&) = delete;
  VmMAPIModule& operator=(const VmMAPIModule&) = delete;

  void SetUseDllProxy(bool use);
  bool IsInitialised() const { return m_initialised; }

  HRESULT MAPIInitialize(LPVOID lpMapiInit);
  void MAPIUninitialize();
  // Before MAPI is initialised the three memory operations use the C heap.
  SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
  SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
  ULONG MAPIFreeBuffer(LPVOID lpBuffer);
  HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                      LPMAPISESSION* lppSession);
  HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
  HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                         LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
  HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
  HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
  void FreeProws(LPSRowSet lpRows);
  void FreePadrlist(LPADRLIST lpAdrlist);
  LPMALLOC MAPIGetDefaultMalloc();
  SCODE OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
  SCODE OpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                       LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc, LPVOID lpMapiSup, LPSTORAGE lpStg,
                       MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg);
  void CloseIMsgSession(LPMSGSESS lpMsgSess);
  HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink);
  HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                           ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry);
  HRESULT HrDispatchNotifications(ULONG ulFlags);

 protected:
  VmMAPIModule();

 private:
  // The library's entry points as the program imports them.
  static VmMAPIDllProxy& Imports();
  VmMAPIDllProxy& Target() { return m_proxy.IsNull() ? Imports() : *m_proxy; }

  CRITICAL_SECTION m_cs;
  bool m_initialised = false;
  CRefCountPtr<VmMAPIDllProxy> m_proxy;
};
