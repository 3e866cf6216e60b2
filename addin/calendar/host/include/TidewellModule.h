// The module of the add-in library: its loader entry point, the four COM
// exports and the module's lock count.
//
// On this platform the host loads the library with dlopen and then calls
// DllMain(handle, DLL_PROCESS_ATTACH, nullptr) as the loader would; a FALSE
// answer means the load failed and the host closes the library again. Before
// dlclose it calls DllMain(handle, DLL_PROCESS_DETACH, nullptr).
#pragma once

#include "objbase.h"

#include <string>
#include <vector>

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

extern "C" {
DECLSPEC_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
DECLSPEC_EXPORT HRESULT DllCanUnloadNow();
DECLSPEC_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object);
DECLSPEC_EXPORT HRESULT DllRegisterServer();
DECLSPEC_EXPORT HRESULT DllUnregisterServer();
}

typedef BOOL (*LPFN_DLLMAIN)(HINSTANCE, DWORD, LPVOID);
typedef HRESULT (*LPFN_DLLCANUNLOADNOW)();
typedef HRESULT (*LPFN_DLLGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*LPFN_DLLREGISTERSERVER)();

namespace TidewellModule {

// Objects alive and server locks; the library may be unloaded at 0.
LONG Lock();
LONG Unlock();
LONG GetLockCount();

// Keys and texts of the registration.
inline constexpr char kProgId[] = "Kelvane.Tidewell.1";
inline constexpr char kVersionIndependentProgId[] = "Kelvane.Tidewell";
inline constexpr char kFriendlyName[] = "Tidewell";
inline constexpr char kOutlookAddinKey[] = "Software\\Microsoft\\Office\\Outlook\\Addins\\Kelvane.Tidewell";
inline constexpr DWORD kLoadOnDemand = 8;

// Runs the registration for a module path (DllRegisterServer passes its own).
HRESULT Register(const std::string& modulePath);
HRESULT Unregister();

// Keeps the 30 log names that sort last in folder; returns the names deleted.
std::vector<std::string> DeleteOldLogFiles(const std::string& folder, int keep = 30);

}  // namespace TidewellModule
