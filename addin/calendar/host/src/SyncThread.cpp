// The worker thread of one connection: prepares COM, MAPI and the Internet
// session, tells the tray program it is alive, waits once for a start
// signal, runs one synchronisation and ends.
#include "Environment.h"
#include "Exports.h"
#include "KvSyncer.h"
#include "Logger.h"
#include "StringUtils.h"
#include "TidewellModule.h"
#include "DispatchHelpers.h"
#include "mapix.h"
#include "objbase.h"
#include "winsys.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace calendar_tidelink_addin {

namespace {

// Guards gUserAgent, which one thread may replace while another copies it.
std::mutex gAgentLock;
std::u16string gUserAgent;
// Owns the open session handle. It is changed only by exchange, so whoever takes a handle out is
// the one that closes it.
std::atomic<HINTERNET> gInternetRoot{nullptr};

// The library stays loaded while the thread runs.
struct ModuleLock {
  ModuleLock() { TidewellModule::Lock(); }
  ~ModuleLock() { TidewellModule::Unlock(); }
};

// Converts the variant in place, so the caller still has to clear it. A failed conversion or a
// null BSTR gives an empty text. The length comes from SysStringLen, which keeps embedded zeros.
std::u16string VariantText(VARIANT& v) {
  if (v.vt != VT_BSTR && FAILED(VariantChangeType(&v, &v, 0, VT_BSTR))) return {};
  return v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
}

}  // namespace

std::u16string GetUserAgentText() {
  std::lock_guard<std::mutex> lock(gAgentLock);
  return gUserAgent;
}

// Lends the handle without giving it away: callers must not close it. It is null before a thread
// has opened a session and again after that thread has finished.
HINTERNET GetInternetRoot() { return gInternetRoot.load(); }

HRESULT InitUserAgent(IDispatch* application) {
  VARIANT name, version;
  VariantInit(&name);
  VariantInit(&version);
  HRESULT hr = InvokeGetProperty(application, u"Name", &name);
  if (SUCCEEDED(hr)) hr = InvokeGetProperty(application, u"Version", &version);
  std::u16string app;
  // The texts are copied out here because the variants are cleared next, on success and failure
  // alike.
  if (SUCCEEDED(hr)) app = VariantText(name) + u"-" + VariantText(version);
  VariantClear(&name);
  VariantClear(&version);
  if (FAILED(hr)) {
    LogMessage(Logger::SEVERE, "InitUserAgent FAILED");
    return hr;
  }
  UserInfo user;
  Exports::LoadUserInfo(user);
  // Taken only after the user settings are loaded, so readers of the agent text don't wait for
  // that.
  std::lock_guard<std::mutex> lock(gAgentLock);
  gUserAgent = GetUserAgent() + u" " + app + u" Mode-" + IntToString(user.sync_mode);
  return S_OK;
}

DWORD SyncThreadProc(LPVOID parameter) {
  // The parameter carries a global interface table cookie in the pointer's value; it is not an
  // address to read from.
  const DWORD cookie = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter));
  // Declared before the early returns, so each of them unlocks the module, and only after finish
  // has done its work.
  ModuleLock moduleLock;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);

  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr != S_OK) {
    // S_FALSE means COM was already initialised on this thread. That call still counts and must be
    // balanced, while a failed one must not be.
    if (SUCCEEDED(hr)) CoUninitialize();
    ReportError(ERROR_CODE_COM);
    return 0;
  }

  IGlobalInterfaceTable* table = nullptr;
  IDispatch* application = nullptr;
  HANDLE exitEvent = nullptr, aliveEvent = nullptr;
  bool mapiUp = false;
  // Starts as a value that is no start signal, so finish can tell a run that never reached the
  // wait from one that was started.
  DWORD started = WAIT_FAILED;

  // Ends the thread: everything made so far is released; the cookie's
  // registration is revoked while COM is still initialised on this thread.
  auto finish = [&]() {
    if (application) application->Release();
    if (HINTERNET root = gInternetRoot.exchange(nullptr)) InternetCloseHandle(root);
    if (mapiUp) MAPIUninitialize();
    // When MAPI fails to start, the table has not been created yet. It is fetched here because the
    // cookie must be revoked on that path too.
    if (!table)
      CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                       reinterpret_cast<void**>(&table));
    if (table) {
      table->RevokeInterfaceFromGlobal(cookie);
      table->Release();
    }
    CoUninitialize();
    // Set only if a start signal was received, even when the synchronisation threw. It comes after
    // the releases above, so a waiter finds the session closed and MAPI shut down.
    if (started == WAIT_OBJECT_0 || started == WAIT_OBJECT_0 + 1) SetEvent(GetSyncDoneEvent());
    if (aliveEvent) CloseHandle(aliveEvent);
    if (exitEvent) CloseHandle(exitEvent);
    return DWORD(0);
  };

  // COM is already set up on this thread, so MAPI is told not to initialise it itself.
  MAPIINIT init = {MAPI_INIT_VERSION, MAPI_NO_COINIT};
  if (FAILED(MAPIInitialize(&init))) {
    ReportError(ERROR_CODE_MAPI);
    return finish();
  }
  mapiUp = true;

  hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                        reinterpret_cast<void**>(&table));
  if (SUCCEEDED(hr))
    hr = table->GetInterfaceFromGlobal(cookie, IID_IDispatch, reinterpret_cast<void**>(&application));
  if (FAILED(hr) || !application) {
    application = nullptr;
    ReportError(ERROR_CODE_INTERFACE_TABLE);
    return finish();
  }

  // A failure here doesn't end the thread; the session is then opened with whatever agent text is
  // stored.
  InitUserAgent(application);

  const std::u16string agent = GetUserAgentText();
  HINTERNET root = InternetOpenW(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!root) {
    ReportError(ERROR_CODE_WININET);
    return finish();
  }
  // Publishes the new session for GetInternetRoot and closes the one it replaces, if there was
  // one.
  if (HINTERNET previous = gInternetRoot.exchange(root)) InternetCloseHandle(previous);

  exitEvent = CreateEventA(nullptr, FALSE, FALSE, Environment::ObjectName("KVSYNCER_EXIT").c_str());
  if (!exitEvent) {
    LogMessage(Logger::SEVERE, "Unable to CreateEvent KVSYNCER_EVENT_EXIT");
    ReportError(ERROR_CODE_THREAD_EXIT_EVENT);
    return finish();
  }
  aliveEvent = CreateEventA(nullptr, FALSE, FALSE, Environment::ObjectName(ToUtf8(GetAliveEventName())).c_str());
  if (!aliveEvent) {
    LogMessage(Logger::SEVERE, "Unable to CreateEvent KVSYNCER_EVENT_OL_ALIVE");
    ReportError(ERROR_CODE_ALIVE_EVENT);
    return finish();
  }
  // Signalled only once the session and both events exist, so "alive" means the thread is about to
  // wait for a start signal.
  SetEvent(aliveEvent);

  // The order carries meaning: index 0 is an automatic start, 1 a manual one, 2 the exit. If
  // several are signalled at once, the lowest index is reported, so a start wins over the exit.
  HANDLE waits[3] = {GetSyncAutoEvent(), GetSyncManualEvent(), exitEvent};
  started = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
  if (started == WAIT_OBJECT_0 || started == WAIT_OBJECT_0 + 1) {
    // No exception may leave a thread procedure, as that would end the process. Both handlers log
    // and fall through to finish.
    try {
      KvSyncer::Sync(application, started == WAIT_OBJECT_0 + 1);
    } catch (const std::exception& e) {
      LogMessage(Logger::SEVERE, std::string("KvSyncer::Sync FAILED: ") + e.what());
    } catch (...) {
      LogMessage(Logger::SEVERE, "KvSyncer::Sync FAILED");
    }
  }
  return finish();
}

}  // namespace calendar_tidelink_addin
