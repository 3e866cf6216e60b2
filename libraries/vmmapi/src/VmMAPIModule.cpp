/*
 * Gives the rest of the program a single object for MAPI calls and hands them on to a
 * VmMAPIDllProxy, either its own m_proxy or the shared one from Imports. Buffer calls are the
 * exception: until MAPIInitialize has succeeded they are served from the C heap, so MAPI-style
 * memory is available before MAPI is. The flag m_initialised decides this anew at every call. A
 * buffer from the fallback therefore has to be freed before MAPIInitialize succeeds, since
 * afterwards MAPIFreeBuffer passes pointers to the library.
 */
#include "VmMAPIModule.h"

#include <cstdlib>

namespace {

// Blocks of the C-heap fallback (before MAPI is initialised). A block made by
// MAPIAllocateMore is linked to its parent and freed with it, as MAPI does.
struct HeapBlock {
  static constexpr ULONG kMagic = 0x564D4842;  // "VMHB"
  ULONG magic;
  HeapBlock* more;  // chain of blocks linked to this one
  alignas(16) unsigned char data[1];
};
constexpr size_t kHeapHeader = offsetof(HeapBlock, data);

// Steps back from the caller's pointer to the header and checks the mark. It reads the bytes in
// front of p, so p must be a pointer with readable memory before it.
HeapBlock* BlockOf(void* p) {
  HeapBlock* b = reinterpret_cast<HeapBlock*>(static_cast<unsigned char*>(p) - kHeapHeader);
  return b->magic == HeapBlock::kMagic ? b : nullptr;
}

void* HeapAlloc(ULONG cb) {
  // A request for 0 bytes still gets one byte, so null means only that memory ran out.
  auto* b = static_cast<HeapBlock*>(std::malloc(kHeapHeader + (cb ? cb : 1)));
  if (!b) return nullptr;
  b->magic = HeapBlock::kMagic;
  b->more = nullptr;
  return b->data;
}

}  // namespace

VmMAPIModule::VmMAPIModule() { InitializeCriticalSection(&m_cs); }

VmMAPIModule::~VmMAPIModule() {
  // Released by hand because the member's own destructor would run only after the critical section
  // has been deleted.
  m_proxy.Release();
  DeleteCriticalSection(&m_cs);
}

VmMAPIModule& VmMAPIModule::Instance() {
  static VmMAPIModule module;
  return module;
}

// Built on first use and never deleted, so it can still be called while static objects are being
// destroyed. Its entries are resolved that one time; a library registered later is not picked up
// here.
VmMAPIDllProxy& VmMAPIModule::Imports() {
  static VmMAPIDllProxy* imports = [] {
    auto* p = new VmMAPIDllProxy();
    p->AddRef();  // kept for the life of the process
    return p;
  }();
  return *imports;
}

// Asking for a proxy that already exists keeps it. Switching off and on again builds a new one,
// which resolves its entries afresh.
void VmMAPIModule::SetUseDllProxy(bool use) {
  if (!use) {
    m_proxy.Release();
  } else if (m_proxy.IsNull()) {
    m_proxy = new VmMAPIDllProxy();
  }
}

HRESULT VmMAPIModule::MAPIInitialize(LPVOID lpMapiInit) {
  HRESULT hr = m_proxy.IsNull() ? Imports().MAPIInitialize(nullptr) : m_proxy->MAPIInitialize(lpMapiInit);
  // Set only on success, so after a failed start the buffer calls stay on the C heap.
  if (SUCCEEDED(hr)) m_initialised = true;
  return hr;
}

// Leaves m_initialised set, so later buffer calls still go to Target() and not to the C-heap
// fallback.
void VmMAPIModule::MAPIUninitialize() { Target().MAPIUninitialize(); }

SCODE VmMAPIModule::MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (!m_initialised) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = HeapAlloc(cbSize);
    // A null buffer is never reported as a success.
    return *lppBuffer ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
  }
  return Target().MAPIAllocateBuffer(cbSize, lppBuffer);
}

// In the fallback, lpObject must be a live block from this same heap; null or a foreign pointer is
// refused with *lppBuffer set to null.
SCODE VmMAPIModule::MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!m_initialised) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    HeapBlock* parent = lpObject ? BlockOf(lpObject) : nullptr;
    if (!parent) return MAPI_E_INVALID_PARAMETER;
    void* p = HeapAlloc(cbSize);
    if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
    HeapBlock* b = BlockOf(p);
    // The new block goes in right behind the parent. Adding A and then B to P gives P, B, A;
    // adding C to A puts C behind A in the same chain, so freeing P still reaches it.
    b->more = parent->more;
    parent->more = b;
    *lppBuffer = p;
    return S_OK;
  }
  return Target().MAPIAllocateMore(cbSize, lpObject, lppBuffer);
}

ULONG VmMAPIModule::MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!m_initialised) {
    if (!lpBuffer) return S_OK;
    HeapBlock* b = BlockOf(lpBuffer);
    if (!b) return static_cast<ULONG>(MAPI_E_INVALID_PARAMETER);
    // Frees the block and everything chained behind it. Only the block from MAPIAllocateBuffer may
    // be passed, since freeing a linked one would leave its parent pointing at released memory.
    while (b) {
      // The link has to be read before the block that holds it is freed.
      HeapBlock* next = b->more;
      b->magic = 0;
      std::free(b);
      b = next;
    }
    return S_OK;
  }
  return Target().MAPIFreeBuffer(lpBuffer);
}

HRESULT VmMAPIModule::MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                                  LPMAPISESSION* lppSession) {
  return Target().MAPILogonEx(ulUIParam, lpszProfileName, lpszPassword, ulFlags, lppSession);
}
HRESULT VmMAPIModule::MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin) {
  return Target().MAPIAdminProfiles(ulFlags, lppProfAdmin);
}
HRESULT VmMAPIModule::HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                                     LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
  return Target().HrQueryAllRows(lpTable, lpPropTags, lpRestriction, lpSortOrderSet, crowsMax, lppRows);
}
HRESULT VmMAPIModule::HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  return Target().HrGetOneProp(lpMapiProp, ulPropTag, lppProp);
}
HRESULT VmMAPIModule::HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  return Target().HrSetOneProp(lpMapiProp, lpProp);
}
void VmMAPIModule::FreeProws(LPSRowSet lpRows) { Target().FreeProws(lpRows); }
void VmMAPIModule::FreePadrlist(LPADRLIST lpAdrlist) { Target().FreePadrlist(lpAdrlist); }
LPMALLOC VmMAPIModule::MAPIGetDefaultMalloc() { return Target().MAPIGetDefaultMalloc(); }
SCODE VmMAPIModule::OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess) {
  return Target().OpenIMsgSession(lpMalloc, ulFlags, lppMsgSess);
}
SCODE VmMAPIModule::OpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer,
                                   LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc,
                                   LPVOID lpMapiSup, LPSTORAGE lpStg, MSGCALLRELEASE* lpfMsgCallRelease,
                                   ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg) {
  return Target().OpenIMsgOnIStg(lpMsgSess, lpAllocateBuffer, lpAllocateMore, lpFreeBuffer, lpMalloc, lpMapiSup,
                                 lpStg, lpfMsgCallRelease, ulCallerData, ulFlags, lppMsg);
}
void VmMAPIModule::CloseIMsgSession(LPMSGSESS lpMsgSess) { Target().CloseIMsgSession(lpMsgSess); }
HRESULT VmMAPIModule::HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                                        LPMAPIADVISESINK* lppAdviseSink) {
  return Target().HrAllocAdviseSink(lpfnCallback, lpvContext, lppAdviseSink);
}
HRESULT VmMAPIModule::WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                                       ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry) {
  return Target().WrapStoreEntryID(ulFlags, lpszDLLName, cbOrigEntry, lpOrigEntry, lpcbWrappedEntry,
                                   lppWrappedEntry);
}
HRESULT VmMAPIModule::HrDispatchNotifications(ULONG ulFlags) {
  return m_proxy.IsNull() ? Imports().HrDispatchNotifications(0) : m_proxy->HrDispatchNotifications(ulFlags);
}
