// The COM run time of this layer: per-thread initialisation, class objects
// registered in the process, the global interface table, GUID texts and
// task memory.
//
// Objects here are free-threaded: an interface taken out of the global
// interface table on another thread is the same object, AddRef'd. Every
// thread that uses the run time initialises it first, as on the original.
#pragma once

#include "oleauto.h"

#include <string>

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1

#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)

PW_DEFINE_OLEGUID(IID_IGlobalInterfaceTable, 0x00000146, 0, 0);
PW_DEFINE_OLEGUID(CLSID_StdGlobalInterfaceTable, 0x00000323, 0, 0);

struct IGlobalInterfaceTable : public IUnknown {
  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) PURE;
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) PURE;
  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) PURE;
};

// The first call on a thread gives S_OK, later ones S_FALSE (each needs its
// CoUninitialize); another threading model than the thread's first gives
// RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

// Class objects of this process (an in-process server's DllGetClassObject is
// reached through a registration the host makes).
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* ppv);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits of either case; other
// text gives CO_E_CLASSSTRING (a ProgID is looked up as CLSIDFromProgID does).
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// Writes the braced upper-case form; returns the characters written with the
// terminating zero, 0 when the buffer (at least 39) is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
// The ProgID's class: a ProgID registered in this process first, else the
// registry (HKEY_CLASSES_ROOT\<ProgID>\CLSID).
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);

namespace Platform::Com {
// Makes a ProgID known to this process (an in-process server registers its
// own ProgIDs here, as its registration script would in the registry).
void RegisterProgID(const std::u16string& progId, REFCLSID clsid);
void UnregisterProgID(const std::u16string& progId);
}  // namespace Platform::Com

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID p, SIZE_T size);
void CoTaskMemFree(LPVOID p);
