// The add-in object the mail client creates: its connection hands the
// Application object to one worker thread, its disconnection stops it.
#pragma once

#include "AddinDesigner.h"
#include "objbase.h"
#include "winsys.h"

#include <atomic>

// {5B8E2F4A-3C71-4D9E-9A62-7F1B0C4E8D21} (string 203 of the add-in's table).
PW_DEFINE_GUID(CLSID_Addin, 0x5B8E2F4A, 0x3C71, 0x4D9E, 0x9A, 0x62, 0x7F, 0x1B, 0x0C, 0x4E, 0x8D, 0x21);

namespace calendar_tidelink_addin {

// Owns one kernel handle.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  ~ScopedHandle() { Reset(nullptr); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  void Reset(HANDLE handle) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

class Addin : public _IDTExtensibility2 {
 public:
  // One reference, the caller's; the module stays locked while it lives.
  static HRESULT Create(REFIID riid, void** object);

  // IUnknown
  STDMETHOD(QueryInterface)(REFIID riid, void** object) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  // IDispatch: the five operations by name; this layer has no type information.
  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  STDMETHOD(Invoke)(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* exception, UINT* argError) override;

  // _IDTExtensibility2
  STDMETHOD(OnConnection)(IDispatch* Application, ext_ConnectMode ConnectMode, IDispatch* AddInInst,
                          SAFEARRAY** custom) override;
  STDMETHOD(OnDisconnection)(ext_DisconnectMode RemoveMode, SAFEARRAY** custom) override;
  STDMETHOD(OnAddInsUpdate)(SAFEARRAY** custom) override;
  STDMETHOD(OnStartupComplete)(SAFEARRAY** custom) override;
  STDMETHOD(OnBeginShutdown)(SAFEARRAY** custom) override;

  // Seen by tests: how often the two optional operations ran.
  int startupCompleteCalls() const { return startupCompleteCalls_; }
  int beginShutdownCalls() const { return beginShutdownCalls_; }
  HANDLE syncThread() const { return syncThread_.Get(); }

 private:
  Addin();
  virtual ~Addin();

  std::atomic<ULONG> refs_{1};
  IDispatch* application_ = nullptr;
  ScopedHandle syncThread_;
  ScopedHandle exitEvent_;
  int startupCompleteCalls_ = 0;
  int beginShutdownCalls_ = 0;
};

}  // namespace calendar_tidelink_addin
