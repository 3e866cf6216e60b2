/*
 * Finds and loads the MAPI library at run time and forwards MAPI calls to it through pointers
 * looked up by name. One module handle is cached for the process in g_mapiModule: LocateMAPIModule
 * fills it on demand and ReleaseMAPIModule empties it. A VmMAPIDllProxy takes that handle in its
 * constructor and resolves the names in kEntries into m_entries, and its methods then call through
 * those slots. A registry value or SetOutlookMAPIOnly can steer the search only until a lookup has
 * succeeded, because later lookups return the cached handle.
 */
#include "VmMAPIDllProxy.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>

#include "winsys.h"

const char* const kVmMAPILibraryName = "libpwmapi.so";
const char* const kVmMAPILibraryKey = "Software\\Velmora\\Pairwell";
const char* const kVmMAPILibraryValue = "MAPILibrary";

namespace {

// Owns exactly one dlopen reference while it is not null. It is atomic because several threads may
// race to fill it.
std::atomic<void*> g_mapiModule{nullptr};
bool g_outlookOnly = false;

// The decorated form is the 32-bit stdcall export name, whose suffix counts the argument bytes:
// OpenIMsgOnIStg takes 11 arguments of 4 bytes, hence @44. A null decorated name means that only
// the plain name is looked up.
struct EntryName {
  const char* plain;
  const char* decorated;
};

// The order of the table is the order of the entries.
const EntryName kEntries[VmMAPIDllProxy::kEntryCount] = {
    {"LAUNCHWIZARD", nullptr},
    {"MAPIAllocateBuffer", nullptr},
    {"MAPIAllocateMore", nullptr},
    {"MAPIFreeBuffer", nullptr},
    {"HrGetOneProp", "HrGetOneProp@12"},
    {"MAPIInitialize", nullptr},
    {"MAPIUninitialize", nullptr},
    {"FreeProws", "FreeProws@4"},
    {"PpropFindProp", "PpropFindProp@12"},
    {"ScDupPropset", "ScDupPropset@16"},
    {"ScCountProps", "ScCountProps@12"},
    {"ScCopyProps", "ScCopyProps@16"},
    {"OpenIMsgOnIStg", "OpenIMsgOnIStg@44"},
    {"MAPIGetDefaultMalloc", "MAPIGetDefaultMalloc@0"},
    {"OpenStreamOnFile", nullptr},
    {"CloseIMsgSession", "CloseIMsgSession@4"},
    {"OpenIMsgSession", "OpenIMsgSession@12"},
    {"HrQueryAllRows", "HrQueryAllRows@24"},
    {"MAPIOpenFormMgr", nullptr},
    {"RTFSync", nullptr},
    {"HrSetOneProp", "HrSetOneProp@8"},
    {"FreePadrlist", "FreePadrlist@4"},
    {"PropCopyMore", "PropCopyMore@16"},
    {"WrapCompressedRTFStream", nullptr},
    {"MAPILogonEx", nullptr},
    {"MAPIAdminProfiles", nullptr},
    {"HrValidateIPMSubtree", "HrValidateIPMSubtree@20"},
    {"WrapCompressedRTFStreamEx", nullptr},
    {"MAPIOpenLocalFormContainer", nullptr},
    {"HrDispatchNotifications", "HrDispatchNotifications@4"},
    {"HrAllocAdviseSink", "HrAllocAdviseSink@12"},
    {"WrapStoreEntryID", "WrapStoreEntryID@24"},
};

// Compares by content, so name must not be null. The result is also the index into m_entries; -1
// means the name is not in the table.
int EntryIndex(const char* name) {
  for (int i = 0; i < VmMAPIDllProxy::kEntryCount; ++i)
    if (std::string(kEntries[i].plain) == name) return i;
  return -1;
}

// stat follows symbolic links, so a link to a regular file passes while a directory or a dangling
// link does not.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void* LoadAbsolute(const std::string& path) {
  // A bare name would send the dynamic loader searching; only absolute paths
  // of existing files are loaded.
  if (path.empty() || path[0] != '/' || !IsRegularFile(path)) return nullptr;
  // RTLD_NOW makes a library with unresolved symbols fail here instead of at some later call.
  // RTLD_LOCAL keeps its symbols out of the lookup scope of libraries loaded afterwards.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The registered MAPI library of one hive; empty when none is registered.
std::string RegisteredPath(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kVmMAPILibraryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
  char buf[1040] = {};
  // One byte is held back for the terminator, so at most 1039 bytes are read. A longer value makes
  // the query fail and counts as not registered.
  DWORD type = 0, size = sizeof(buf) - 1;
  LONG rc = RegQueryValueExA(key, kVmMAPILibraryValue, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::string();
  // Registry strings may be stored without a terminating null, so one is written right after the
  // bytes received.
  buf[size < sizeof(buf) ? size : sizeof(buf) - 1] = 0;
  return std::string(buf);
}

// Tries the current user's registration, then the machine's, then the directory of the executable.
// A candidate that cannot be loaded is skipped, so a stale user entry does not hide a good machine
// entry.
void* LoadSequence() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (void* m = LoadAbsolute(RegisteredPath(root))) return m;
  }
  if (!g_outlookOnly) {
    std::string exe = Platform::ModuleFileName();
    std::string::size_type slash = exe.rfind('/');
    // The slash is kept when the name is appended: /opt/app/bin/tool gives /opt/app/bin/ plus the
    // library name. A path without a slash has no usable directory and is skipped.
    if (slash != std::string::npos) {
      if (void* m = LoadAbsolute(exe.substr(0, slash + 1) + kVmMAPILibraryName)) return m;
    }
  }
  return nullptr;
}

}  // namespace

// Returns the cached handle without adding a reference, so callers must not close it. A failed
// search is not remembered, and the next call searches again.
HMODULE LocateMAPIModule() {
  if (void* m = g_mapiModule.load()) return static_cast<HMODULE>(m);
  // A library already loaded is taken with a reference of our own, so that
  // releasing it later never drops a reference the locator did not take.
  void* found = dlopen(kVmMAPILibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (!found) found = LoadSequence();
  if (!found) return nullptr;
  // Two threads can both get here with a handle. The one that loses the exchange closes its own
  // reference and returns the winner's handle, which the failed exchange has written into
  // expected; the cache thus still owns a single reference.
  void* expected = nullptr;
  if (!g_mapiModule.compare_exchange_strong(expected, found)) {
    dlclose(found);
    return static_cast<HMODULE>(expected);
  }
  return static_cast<HMODULE>(found);
}

// Looks up an arbitrary export, not just the names in kEntries. Null means either that there is no
// module or that it lacks the symbol.
void* FindMAPIExtension(const char* name) {
  HMODULE module = LocateMAPIModule();
  return module ? dlsym(module, name) : nullptr;
}

// The exchange hands the handle to one caller only, so concurrent calls close it once. Proxies
// take no reference of their own, so call this only when none of them will be used again.
void ReleaseMAPIModule() {
  if (void* m = g_mapiModule.exchange(nullptr)) dlclose(m);
}

// Drops the executable's directory from the search. It has no effect on a handle already cached or
// on a library the process has already loaded.
bool SetOutlookMAPIOnly(bool outlookOnly) {
  g_outlookOnly = outlookOnly;
  return outlookOnly;
}

VmMAPIDllProxy::VmMAPIDllProxy() {
  m_module = LocateMAPIModule();
  if (!m_module) return;
  // The decorated name is tried first and the plain one is the fallback. An entry found under
  // neither is stored as null, which the call macros below test for.
  for (int i = 0; i < kEntryCount; ++i) {
    void* p = nullptr;
    if (kEntries[i].decorated) p = dlsym(m_module, kEntries[i].decorated);
    if (!p) p = dlsym(m_module, kEntries[i].plain);
    m_entries[i] = p;
  }
}

VmMAPIDllProxy::~VmMAPIDllProxy() = default;

void* VmMAPIDllProxy::GetEntry(const char* name) const {
  int i = EntryIndex(name);
  return i < 0 ? nullptr : m_entries[i];
}

// The function type comes from the MAPI declaration through decltype, so no separate typedefs need
// to be kept in step. The leading :: matters, as the bare name would find the member function
// being defined. The index is not checked, so each name used here must also stand in kEntries.
#define VM_PROXY_CALL(name, fail, ...)                                         \
  auto fn = reinterpret_cast<decltype(&::name)>(m_entries[EntryIndex(#name)]); \
  if (!fn) return fail;                                                        \
  return fn(__VA_ARGS__)

// For functions without a result: a missing entry turns the call into a no-op that the caller
// cannot detect.
#define VM_PROXY_CALL_VOID(name, ...)                                          \
  auto fn = reinterpret_cast<decltype(&::name)>(m_entries[EntryIndex(#name)]); \
  if (fn) fn(__VA_ARGS__)

HRESULT VmMAPIDllProxy::MAPIInitialize(LPVOID lpMapiInit) { VM_PROXY_CALL(MAPIInitialize, E_FAIL, lpMapiInit); }
void VmMAPIDllProxy::MAPIUninitialize() { VM_PROXY_CALL_VOID(MAPIUninitialize); }
// When the entry is missing, the wrapper returns E_FAIL without writing *lppSession, so the result
// has to be tested before the pointer is used. The other wrappers treat their output parameters
// the same way.
HRESULT VmMAPIDllProxy::MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                                    LPMAPISESSION* lppSession) {
  VM_PROXY_CALL(MAPILogonEx, E_FAIL, ulUIParam, lpszProfileName, lpszPassword, ulFlags, lppSession);
}
SCODE VmMAPIDllProxy::MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  VM_PROXY_CALL(MAPIAllocateBuffer, E_FAIL, cbSize, lppBuffer);
}
SCODE VmMAPIDllProxy::MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  VM_PROXY_CALL(MAPIAllocateMore, E_FAIL, cbSize, lpObject, lppBuffer);
}
ULONG VmMAPIDllProxy::MAPIFreeBuffer(LPVOID lpBuffer) {
  VM_PROXY_CALL(MAPIFreeBuffer, static_cast<ULONG>(E_FAIL), lpBuffer);
}
HRESULT VmMAPIDllProxy::MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin) {
  VM_PROXY_CALL(MAPIAdminProfiles, E_FAIL, ulFlags, lppProfAdmin);
}
HRESULT VmMAPIDllProxy::HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
  VM_PROXY_CALL(HrQueryAllRows, E_FAIL, lpTable, lpPropTags, lpRestriction, lpSortOrderSet, crowsMax, lppRows);
}
HRESULT VmMAPIDllProxy::HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  VM_PROXY_CALL(HrGetOneProp, E_FAIL, lpMapiProp, ulPropTag, lppProp);
}
HRESULT VmMAPIDllProxy::HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  VM_PROXY_CALL(HrSetOneProp, E_FAIL, lpMapiProp, lpProp);
}
void VmMAPIDllProxy::FreeProws(LPSRowSet lpRows) { VM_PROXY_CALL_VOID(FreeProws, lpRows); }
void VmMAPIDllProxy::FreePadrlist(LPADRLIST lpAdrlist) { VM_PROXY_CALL_VOID(FreePadrlist, lpAdrlist); }
// There is no error code to return here, so null stands for a missing entry.
LPMALLOC VmMAPIDllProxy::MAPIGetDefaultMalloc() { VM_PROXY_CALL(MAPIGetDefaultMalloc, nullptr); }
SCODE VmMAPIDllProxy::OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess) {
  VM_PROXY_CALL(OpenIMsgSession, E_FAIL, lpMalloc, ulFlags, lppMsgSess);
}
void VmMAPIDllProxy::CloseIMsgSession(LPMSGSESS lpMsgSess) { VM_PROXY_CALL_VOID(CloseIMsgSession, lpMsgSess); }
SCODE VmMAPIDllProxy::OpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer,
                                     LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc,
                                     LPVOID lpMapiSup, LPSTORAGE lpStg, MSGCALLRELEASE* lpfMsgCallRelease,
                                     ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg) {
  VM_PROXY_CALL(OpenIMsgOnIStg, E_FAIL, lpMsgSess, lpAllocateBuffer, lpAllocateMore, lpFreeBuffer, lpMalloc,
                lpMapiSup, lpStg, lpfMsgCallRelease, ulCallerData, ulFlags, lppMsg);
}
HRESULT VmMAPIDllProxy::HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                                          LPMAPIADVISESINK* lppAdviseSink) {
  VM_PROXY_CALL(HrAllocAdviseSink, E_FAIL, lpfnCallback, lpvContext, lppAdviseSink);
}
HRESULT VmMAPIDllProxy::WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry,
                                         LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                         LPENTRYID* lppWrappedEntry) {
  VM_PROXY_CALL(WrapStoreEntryID, E_FAIL, ulFlags, lpszDLLName, cbOrigEntry, lpOrigEntry, lpcbWrappedEntry,
                lppWrappedEntry);
}
HRESULT VmMAPIDllProxy::HrDispatchNotifications(ULONG ulFlags) {
  VM_PROXY_CALL(HrDispatchNotifications, E_FAIL, ulFlags);
}
