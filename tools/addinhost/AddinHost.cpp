// addinhost: stands in for the mail client that loads COM add-ins and for
// the tray program that drives the calendar add-in.
//
//   addinhost register LIBRARY | unregister LIBRARY
//       loads the library and runs its registration (as regsvr32 would).
//   addinhost run [--sync manual|auto|none] [--timeout SECONDS] [--stop]
//       the mail client: reads the add-ins of the current user from the
//       registry, loads each one with "LoadBehavior" 8 by the absolute path
//       of its class, connects it with an Application object, and (as the
//       tray program) signals the start event, waits for the done event,
//       prints the status and message texts, then disconnects and unloads.
//   addinhost tray manual|auto|stop|unstop|status|wait-done [SECONDS]
//       the tray program alone, against an add-in loaded by another host.
//
// TIDEWELL_OBJECT_NAME_SUFFIX is appended to every shared object's name,
// as the add-in does, so test runs side by side do not meet.
#include "AddinDesigner.h"
#include "TidewellModule.h"
#include "objbase.h"
#include "outlook.h"
#include "textconv.h"
#include "winmap.h"
#include "winsys.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kUsage =
    "usage: addinhost register LIBRARY | unregister LIBRARY\n"
    "       addinhost run [--sync manual|auto|none] [--timeout SECONDS] [--stop]\n"
    "       addinhost tray manual|auto|stop|unstop|status|wait-done [SECONDS]\n";

std::string Name(const char* base) {
  const char* suffix = std::getenv("TIDEWELL_OBJECT_NAME_SUFFIX");
  return std::string(base) + (suffix ? suffix : "");
}

// The terminated UTF-16 text at the start of a shared block, read under its
// mutex; empty when the add-in has not made the block.
std::string ReadBlock(const char* mutexName, const char* blockName, size_t size) {
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, Name(mutexName).c_str());
  HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, Name(blockName).c_str());
  std::u16string text;
  if (mutex && block && WaitForSingleObject(mutex, 5000) != WAIT_TIMEOUT) {
    if (auto* view = static_cast<const char16_t*>(MapViewOfFile(block, FILE_MAP_READ, 0, 0, size))) {
      size_t n = 0;
      while (n < size / 2 && view[n]) ++n;
      text.assign(view, n);
      UnmapViewOfFile(view);
    }
    ReleaseMutex(mutex);
  }
  if (block) CloseHandle(block);
  if (mutex) CloseHandle(mutex);
  return Platform::Utf16ToUtf8(text);
}

void PrintBlocks() {
  std::printf("STATUS: %s\n", ReadBlock("MUTEX_TASKBAR_ICON", "MUTEX_MMFILE_TASKBAR_ICON", 10240).c_str());
  std::printf("MESSAGE: %s\n", ReadBlock("MUTEX_KVSYNC_MESSAGE", "MUTEX_MMFILE_KVSYNC_MESSAGE", 16384).c_str());
  std::fflush(stdout);
}

// The tray program's events, as it makes them.
HANDLE TrayEvent(const char* name) {
  bool manualReset = std::strcmp(name, "KVSYNCER_EVENT_STOP_SYNC") == 0;
  return CreateEventA(nullptr, manualReset, FALSE, Name(name).c_str());
}

bool Signal(const char* name) {
  HANDLE e = TrayEvent(name);
  bool ok = e && SetEvent(e);
  if (e) CloseHandle(e);
  return ok;
}

bool WaitDone(DWORD seconds) {
  HANDLE done = TrayEvent("KVSYNCER_EVENT_SYNC_DONE");
  bool ok = done && WaitForSingleObject(done, seconds * 1000) == WAIT_OBJECT_0;
  if (done) CloseHandle(done);
  std::printf("%s\n", ok ? "SYNC_DONE" : "SYNC_NOT_DONE");
  std::fflush(stdout);
  return ok;
}

std::string RegString(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  std::string out;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  char buffer[4096] = {};
  DWORD size = sizeof buffer - 1, type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    out.assign(buffer, strnlen(buffer, size));
  RegCloseKey(key);
  return out;
}

DWORD RegDword(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    value = 0;
  RegCloseKey(key);
  return value;
}

// A loaded in-process server: dlopen, then the entry point as the loader calls it.
struct LoadedModule {
  void* handle = nullptr;
  LPFN_DLLMAIN dllMain = nullptr;
  bool Load(const std::string& path) {
    // Only an absolute path: the library search path is never consulted.
    if (path.empty() || path[0] != '/') {
      std::fprintf(stderr, "addinhost: refusing a library path that is not absolute: %s\n", path.c_str());
      return false;
    }
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "addinhost: %s\n", dlerror());
      return false;
    }
    dllMain = reinterpret_cast<LPFN_DLLMAIN>(dlsym(handle, "DllMain"));
    if (dllMain && !dllMain(static_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
      std::fprintf(stderr, "addinhost: the library refused to load\n");
      dlclose(handle);
      handle = nullptr;
      return false;
    }
    return true;
  }
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  void Unload() {
    if (!handle) return;
    auto canUnload = Get<LPFN_DLLCANUNLOADNOW>("DllCanUnloadNow");
    if (canUnload && canUnload() != S_OK) {
      std::fprintf(stderr, "addinhost: the library is still in use; it stays loaded\n");
      return;
    }
    if (dllMain) dllMain(static_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
    dlclose(handle);
    handle = nullptr;
  }
};

int Registration(const std::string& path, bool reg) {
  LoadedModule module;
  if (!module.Load(path)) return 2;
  auto fn = module.Get<LPFN_DLLREGISTERSERVER>(reg ? "DllRegisterServer" : "DllUnregisterServer");
  HRESULT hr = fn ? fn() : E_FAIL;
  module.Unload();
  std::printf("%s 0x%08X\n", reg ? "DllRegisterServer" : "DllUnregisterServer", unsigned(hr));
  return SUCCEEDED(hr) ? 0 : 1;
}

// One add-in of the registry's list: its class, its library, one connection.
int RunAddin(const std::string& progId, const std::string& sync, DWORD timeout, bool stop) {
  std::string clsidText = RegString(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr);
  std::string path = RegString(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText + "\\InprocServer32", nullptr);
  std::u16string wide(clsidText.begin(), clsidText.end());
  CLSID clsid{};
  if (FAILED(CLSIDFromString(wide.c_str(), &clsid))) {
    std::fprintf(stderr, "addinhost: %s has no class id\n", progId.c_str());
    return 2;
  }
  LoadedModule module;
  if (!module.Load(path)) return 2;
  std::printf("LOADED %s\n", progId.c_str());

  int rc = 1;
  IClassFactory* factory = nullptr;
  _IDTExtensibility2* addin = nullptr;
  IDispatch* application = nullptr;
  auto getClass = module.Get<LPFN_DLLGETCLASSOBJECT>("DllGetClassObject");
  HRESULT hr = getClass ? getClass(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) : E_FAIL;
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID__IDTExtensibility2, reinterpret_cast<void**>(&addin));
  if (SUCCEEDED(hr)) hr = Platform::Outlook::CreateApplication(&application);
  if (SUCCEEDED(hr)) hr = addin->OnConnection(application, ext_cm_AfterStartup, nullptr, nullptr);
  std::printf("OnConnection 0x%08X\n", unsigned(hr));
  std::fflush(stdout);
  if (SUCCEEDED(hr)) {
    rc = 0;
    HANDLE alive = TrayEvent("KVSYNCER_EVENT_OL_ALIVE");
    bool isAlive = alive && WaitForSingleObject(alive, timeout * 1000) == WAIT_OBJECT_0;
    if (alive) CloseHandle(alive);
    std::printf("%s\n", isAlive ? "ALIVE" : "NOT_ALIVE");
    if (stop) Signal("KVSYNCER_EVENT_STOP_SYNC");
    if (sync == "manual" || sync == "auto") {
      Signal(sync == "manual" ? "KVSYNCER_EVENT_SYNC_MANUAL" : "KVSYNCER_EVENT_SYNC_AUTO");
      if (!WaitDone(timeout)) rc = 3;
    }
    PrintBlocks();
    addin->OnDisconnection(ext_dm_HostShutdown, nullptr);
    std::printf("DISCONNECTED\n");
  }
  if (addin) addin->Release();
  if (factory) factory->Release();
  if (application) application->Release();
  module.Unload();
  return rc;
}

int Run(const std::string& sync, DWORD timeout, bool stop) {
  if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) return 2;
  const std::string addins = "Software\\Microsoft\\Office\\Outlook\\Addins";
  HKEY key = nullptr;
  int rc = 0, found = 0;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, addins.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[512];
      DWORD size = sizeof name;
      if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, size);
    }
    RegCloseKey(key);
    for (const std::string& progId : names) {
      // Load on demand (8) is how this host is asked to load the add-in.
      if (RegDword(HKEY_CURRENT_USER, addins + "\\" + progId, "LoadBehavior") != TidewellModule::kLoadOnDemand)
        continue;
      ++found;
      int r = RunAddin(progId, sync, timeout, stop);
      if (r) rc = r;
    }
  }
  CoUninitialize();
  if (!found) {
    std::fprintf(stderr, "addinhost: no add-in registered for loading on demand\n");
    return 2;
  }
  return rc;
}

int Tray(const std::string& what, DWORD seconds) {
  if (what == "manual") return Signal("KVSYNCER_EVENT_SYNC_MANUAL") ? 0 : 1;
  if (what == "auto") return Signal("KVSYNCER_EVENT_SYNC_AUTO") ? 0 : 1;
  if (what == "stop") return Signal("KVSYNCER_EVENT_STOP_SYNC") ? 0 : 1;
  if (what == "unstop") {
    HANDLE e = TrayEvent("KVSYNCER_EVENT_STOP_SYNC");
    bool ok = e && ResetEvent(e);
    if (e) CloseHandle(e);
    return ok ? 0 : 1;
  }
  if (what == "status") {
    PrintBlocks();
    return 0;
  }
  if (what == "wait-done") return WaitDone(seconds) ? 0 : 3;
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && (args[0] == "register" || args[0] == "unregister"))
    return Registration(args[1], args[0] == "register");
  if (!args.empty() && args[0] == "run") {
    std::string sync = "manual";
    DWORD timeout = 60;
    bool stop = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--sync" && i + 1 < args.size()) {
        sync = args[++i];
      } else if (args[i] == "--timeout" && i + 1 < args.size()) {
        timeout = static_cast<DWORD>(std::strtoul(args[++i].c_str(), nullptr, 10));
      } else if (args[i] == "--stop") {
        stop = true;
      } else {
        std::fputs(kUsage, stderr);
        return 2;
      }
    }
    return Run(sync, timeout, stop);
  }
  if (args.size() >= 2 && args[0] == "tray")
    return Tray(args[1], args.size() > 2 ? static_cast<DWORD>(std::strtoul(args[2].c_str(), nullptr, 10)) : 60);
  std::fputs(kUsage, stderr);
  return 2;
}
