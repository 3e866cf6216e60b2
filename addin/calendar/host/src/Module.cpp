// The module: loader entry point (environment, this run's log file, old log
// files), the class object of the add-in class and the lock count.
#include "Addin.h"
#include "DateTime.h"
#include "Environment.h"
#include "Exports.h"
#include "Logger.h"
#include "StringUtils.h"
#include "TidewellModule.h"
#include "winsys.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

std::atomic<LONG> gLocks{0};

// The one class object of the object map; static, so it never holds the
// module itself (LockServer does).
class AddinClassFactory : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The add-in is never aggregated by its host.
    if (outer) return CLASS_E_NOAGGREGATION;
    return calendar_tidelink_addin::Addin::Create(riid, object);
  }
  STDMETHOD(LockServer)(BOOL lock) override {
    if (lock)
      TidewellModule::Lock();
    else
      TidewellModule::Unlock();
    return S_OK;
  }
};

AddinClassFactory gClassFactory;

// Names this run's log file after the UTC time and installs the logger.
bool InstallLogger() {
  std::unique_ptr<DateTime> now = DateTime::Now();
  if (now) {
    std::u16string name = DateTime::ToICal(*now, std::u16string()) + u".log";
    SetLogger(std::make_unique<Logger>(Logger::INFO, GetLogsDir(), name));
    TidewellModule::DeleteOldLogFiles(ToUtf8(GetLogsDir()));
  }
  return GetLogger() != nullptr;
}

}  // namespace

namespace TidewellModule {

LONG Lock() { return ++gLocks; }
LONG Unlock() { return --gLocks; }
LONG GetLockCount() { return gLocks.load(); }

std::vector<std::string> DeleteOldLogFiles(const std::string& folder, int keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() == ".log" && it->is_regular_file(ec)) names.push_back(p.filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> deleted;
  int surplus = static_cast<int>(names.size()) - keep;
  for (int i = 0; i < surplus; ++i) {
    std::filesystem::remove(std::filesystem::path(folder) / names[i], ec);
    deleted.push_back(names[i]);
  }
  return deleted;
}

}  // namespace TidewellModule

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Test runs side by side give the shared objects names of their own.
    if (const char* suffix = std::getenv("TIDEWELL_OBJECT_NAME_SUFFIX")) Environment::SetObjectNameSuffix(suffix);
    if (!InitEnvironment(instance)) return FALSE;
    if (!InstallLogger()) {
      ReportError(ERROR_CODE_LOGGER);
      return FALSE;
    }
    return TRUE;
  }
  if (reason == DLL_PROCESS_DETACH) {
    SetLogger(nullptr);
    calendar_tidelink_addin::ResetKeyStore();
    Environment::ResetEnvironment();
    return TRUE;
  }
  return TRUE;
}

HRESULT DllCanUnloadNow() { return TidewellModule::GetLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_Addin) return CLASS_E_CLASSNOTAVAILABLE;
  return gClassFactory.QueryInterface(riid, object);
}

HRESULT DllRegisterServer() { return TidewellModule::Register(Platform::ModuleFileName(reinterpret_cast<const void*>(&DllRegisterServer))); }

HRESULT DllUnregisterServer() { return TidewellModule::Unregister(); }

}  // extern "C"
