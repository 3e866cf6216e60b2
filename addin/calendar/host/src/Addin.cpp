// The add-in object: connection and disconnection of the host.
#include "Addin.h"

#include "Environment.h"
#include "KvSyncer.h"
#include "Logger.h"
#include "TidewellModule.h"
#include "winsys.h"

#include <cstring>

namespace calendar_tidelink_addin {

namespace {

// Lets the mail client start and stop calendar syncing through one reference-counted COM object.
// Connecting creates the exit event, registers the Application in the global interface table and
// starts a worker thread that receives only the table's cookie. Disconnecting signals that event
// and blocks until the thread has ended. Late-bound callers take the same path: GetIDsOfNames
// turns a name into an id with this table, and Invoke unpacks the VARIANTs and calls the matching
// vtable method.
const struct {
  const char16_t* name;
  DISPID id;
} kMembers[] = {
    {u"OnConnection", DISPID_OnConnection},         {u"OnDisconnection", DISPID_OnDisconnection},
    {u"OnAddInsUpdate", DISPID_OnAddInsUpdate},     {u"OnStartupComplete", DISPID_OnStartupComplete},
    {u"OnBeginShutdown", DISPID_OnBeginShutdown},
};

// Folds ASCII letters only. Both strings must end together, so "ONCONNECTION" matches
// "OnConnection" but "OnConnect" does not.
bool SameNameIgnoringCase(const OLECHAR* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'A' && x <= u'Z') x = char16_t(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = char16_t(y - u'A' + u'a');
    if (x != y) return false;
  }
  return *a == 0 && *b == 0;
}

// An argument of Invoke as the vtable operation wants it.
HRESULT ArgLong(const VARIANT& v, LONG& out) {
  // Converts into a local copy, so the caller's VARIANT keeps its type; out is written only on
  // success.
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_I4);
  if (SUCCEEDED(hr)) out = copy.lVal;
  VariantClear(&copy);
  return hr;
}

// The pointer is borrowed, without AddRef. Any other type gives null, which OnConnection rejects
// for the Application.
IDispatch* ArgDispatch(const VARIANT& v) {
  if (v.vt == VT_DISPATCH) return v.pdispVal;
  if (v.vt == (VT_DISPATCH | VT_BYREF) && v.ppdispVal) return *v.ppdispVal;
  return nullptr;
}

// Accepts only an array passed by reference. Other types give null without failing the call, as
// the operations here never read the array.
SAFEARRAY** ArgArray(const VARIANT& v) {
  if (v.vt & VT_BYREF) return v.vt & VT_ARRAY ? v.pparray : nullptr;
  return nullptr;
}

}  // namespace

// Pairs with the Unlock in the destructor, so DllCanUnloadNow answers S_FALSE while an add-in
// object exists.
Addin::Addin() { TidewellModule::Lock(); }

Addin::~Addin() {
  TidewellModule::Unlock();
  // The handles close with their holders; the application goes last.
  exitEvent_.Reset(nullptr);
  // Closing the handle neither stops the thread nor waits for it; OnDisconnection does both.
  syncThread_.Reset(nullptr);
  if (application_) application_->Release();
}

HRESULT Addin::Create(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  Addin* addin = new (std::nothrow) Addin();
  if (!addin) return E_OUTOFMEMORY;
  HRESULT hr = addin->QueryInterface(riid, object);
  // Drops the creation reference. After a successful query the count goes 2 to 1 and the caller
  // holds the rest; after a failed one it goes 1 to 0 and the object deletes itself.
  addin->Release();
  return hr;
}

HRESULT Addin::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID__IDTExtensibility2) {
    *object = static_cast<_IDTExtensibility2*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG Addin::AddRef() { return ++refs_; }

ULONG Addin::Release() {
  // The count is kept in a local because refs_ no longer exists after the delete.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT Addin::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT Addin::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT Addin::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    // Names after the first would be parameter names. Asking for "OnConnection" plus one more
    // yields the ids 1 and DISPID_UNKNOWN, with DISP_E_UNKNOWNNAME as the result.
    if (i > 0 || !names[i]) {  // the operations have no named arguments
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    for (const auto& m : kMembers)
      if (SameNameIgnoringCase(names[i], m.name)) ids[i] = m.id;
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT Addin::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                      UINT* argError) {
  // A bit test, so a caller that combines method and property-get flags still gets through.
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!params) return E_INVALIDARG;
  if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  const UINT argc = params->cArgs;
  // Arguments come last first; arg(0) is the first argument.
  auto arg = [&](UINT i) -> const VARIANT& { return params->rgvarg[argc - 1 - i]; };
  if (result) VariantInit(result);
  switch (member) {
    case DISPID_OnConnection: {
      if (argc != 4) return DISP_E_BADPARAMCOUNT;
      LONG mode = 0;
      if (FAILED(ArgLong(arg(1), mode))) {
        // The error index counts in rgvarg order: the second of four arguments sits at 4 - 1 - 1 =
        // 2.
        if (argError) *argError = argc - 1 - 1;
        return DISP_E_TYPEMISMATCH;
      }
      return OnConnection(ArgDispatch(arg(0)), static_cast<ext_ConnectMode>(mode), ArgDispatch(arg(2)),
                          ArgArray(arg(3)));
    }
    case DISPID_OnDisconnection: {
      if (argc != 2) return DISP_E_BADPARAMCOUNT;
      LONG mode = 0;
      if (FAILED(ArgLong(arg(0), mode))) {
        if (argError) *argError = argc - 1;
        return DISP_E_TYPEMISMATCH;
      }
      return OnDisconnection(static_cast<ext_DisconnectMode>(mode), ArgArray(arg(1)));
    }
    case DISPID_OnAddInsUpdate:
    case DISPID_OnStartupComplete:
    case DISPID_OnBeginShutdown: {
      if (argc != 1) return DISP_E_BADPARAMCOUNT;
      SAFEARRAY** custom = ArgArray(arg(0));
      if (member == DISPID_OnAddInsUpdate) return OnAddInsUpdate(custom);
      if (member == DISPID_OnStartupComplete) return OnStartupComplete(custom);
      return OnBeginShutdown(custom);
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT Addin::OnConnection(IDispatch* Application, ext_ConnectMode ConnectMode, IDispatch*, SAFEARRAY** custom) {
  if (!Application) return E_POINTER;

  // Auto-reset and initially unsignalled: a signal stays set until one wait takes it, so it is not
  // lost if the thread is not waiting yet.
  exitEvent_.Reset(CreateEventA(nullptr, FALSE, FALSE, Environment::ObjectName("KVSYNCER_EXIT").c_str()));
  if (!exitEvent_.Get()) {
    ReportError(ERROR_CODE_EXIT_EVENT);
    return E_FAIL;
  }

  IGlobalInterfaceTable* table = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table));
  DWORD cookie = 0;
  if (SUCCEEDED(hr)) hr = table->RegisterInterfaceInGlobal(Application, IID_IDispatch, &cookie);
  if (FAILED(hr)) {
    LogMessage(Logger::SEVERE, "IGlobalInterfaceTable::RegisterInterfaceInGlobal FAILED");
    if (table) table->Release();
    return hr;
  }

  // AddRef comes before the Release of the old pointer, so reconnecting with the same object
  // cannot drop its last reference.
  Application->AddRef();
  if (application_) application_->Release();
  application_ = Application;

  // From here the registration belongs to the thread, which revokes it.
  syncThread_.Reset(CreateThread(nullptr, 0, SyncThreadProc, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(cookie)),
                                 0, nullptr));
  if (!syncThread_.Get()) {
    // No thread took the registration over: take it back here.
    table->RevokeInterfaceFromGlobal(cookie);
    table->Release();
    LogMessage(Logger::SEVERE, "CreateThread FAILED");
    return E_FAIL;
  }
  table->Release();

  // During startup the host calls OnStartupComplete itself later; in the other modes that moment
  // has passed, so it is called here.
  if (ConnectMode != ext_cm_Startup) OnStartupComplete(custom);
  return S_OK;
}

HRESULT Addin::OnDisconnection(ext_DisconnectMode RemoveMode, SAFEARRAY** custom) {
  // On host shutdown the host has already made this call itself; for other removals it is made
  // here.
  if (RemoveMode != ext_dm_HostShutdown) OnBeginShutdown(custom);
  if (application_) {
    application_->Release();
    application_ = nullptr;
  }
  // Must precede the infinite wait below, which ends only when the thread does. The thread handle
  // stays signalled afterwards, so a second disconnection returns at once.
  if (exitEvent_.Get()) SetEvent(exitEvent_.Get());
  // The object model of this platform is free-threaded: a running
  // synchronisation never needs this thread, so the wait cannot deadlock.
  if (syncThread_.Get()) WaitForSingleObject(syncThread_.Get(), INFINITE);
  return S_OK;
}

HRESULT Addin::OnAddInsUpdate(SAFEARRAY**) { return S_OK; }

HRESULT Addin::OnStartupComplete(SAFEARRAY**) {
  // Counts calls from the host and from OnConnection alike.
  ++startupCompleteCalls_;
  return S_OK;
}

HRESULT Addin::OnBeginShutdown(SAFEARRAY**) {
  // Likewise includes the calls made by OnDisconnection.
  ++beginShutdownCalls_;
  return S_OK;
}

}  // namespace calendar_tidelink_addin
