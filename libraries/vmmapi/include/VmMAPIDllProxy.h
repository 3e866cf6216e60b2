// The MAPI library proxy: a table of the MAPI library's entry points, bound
// by name in a module that the locator finds and loads itself.
//
// Where the MAPI library is looked for, in order:
//  1. a library of that name already loaded in the process;
//  2. the path in the registry value "MAPILibrary" (REG_SZ) of the key
//     Software\Velmora\Pairwell, first of the current user, then of the
//     machine (the installer writes the machine's);
//  3. unless the installed-MAPI-only switch is set, the library beside the
//     program (the folder of the running executable).
// Only absolute paths of existing regular files are loaded, never a bare name
// that the dynamic loader would search for.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "imessage.h"
#include "mapiutil.h"
#include "mapix.h"

// The file name of the MAPI library.
extern const char* const kVmMAPILibraryName;
// Where the registry value lives.
extern const char* const kVmMAPILibraryKey;
extern const char* const kVmMAPILibraryValue;

// Returns the handle of the MAPI library, or null when none is found; the
// first module found is kept process-wide until ReleaseMAPIModule.
HMODULE LocateMAPIModule();
// Forgets the shared handle and unloads the module; the next
// LocateMAPIModule searches again.
void ReleaseMAPIModule();
// When set, only the registered (installed) MAPI library is taken.
bool SetOutlookMAPIOnly(bool outlookOnly);
// An entry point that the MAPI library may or may not offer (the host
// extensions of mapitest.h); null when it lacks it or no library is found.
void* FindMAPIExtension(const char* name);
template <class F>
F MAPIExtension(const char* name) {
  return reinterpret_cast<F>(FindMAPIExtension(name));
}

class VmMAPIDllProxy : public CRefCountedT<FreeThreadedModel> {
 public:
  VmMAPIDllProxy();
  ~VmMAPIDllProxy() override;
  VmMAPIDllProxy(const VmMAPIDllProxy&) = delete;
  VmMAPIDllProxy& operator=(const VmMAPIDllProxy&) = delete;

  // True when the module was found (entries may still be missing).
  bool HasModule() const { return m_module != nullptr; }
  // The resolved address of an entry by its plain name; null when missing.
  void* GetEntry(const char* name) const;

  HRESULT MAPIInitialize(LPVOID lpMapiInit);
  void MAPIUninitialize();
  HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                      LPMAPISESSION* lppSession);
  SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
  SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
  ULONG MAPIFreeBuffer(LPVOID lpBuffer);
  HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
  HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                         LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
  HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
  HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
  void FreeProws(LPSRowSet lpRows);
  void FreePadrlist(LPADRLIST lpAdrlist);
  LPMALLOC MAPIGetDefaultMalloc();
  SCODE OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
  void CloseIMsgSession(LPMSGSESS lpMsgSess);
  SCODE OpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                       LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc, LPVOID lpMapiSup, LPSTORAGE lpStg,
                       MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg);
  HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink);
  HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                           ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry);
  HRESULT HrDispatchNotifications(ULONG ulFlags);

  enum { kEntryCount = 32 };

 private:
  HMODULE m_module = nullptr;
  void* m_entries[kEntryCount] = {};
};
