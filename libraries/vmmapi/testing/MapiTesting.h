// The MAPI side of a test user: the library the locator loads, profiles with
// personal stores (call after Testing::MakeTestHome), and the MAPI layer's
// fault hooks, bound from the loaded library.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ProfMan.h"
#include "VmMAPIDllProxy.h"
#include "VmMAPIModule.h"
#include "mapitest.h"
#include "winsys.h"

namespace Testing {

// Points the current user's MAPI library value at the given file.
inline void RegisterMapiLibrary(const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_CURRENT_USER, kVmMAPILibraryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, kVmMAPILibraryValue, 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(path.c_str()),
                                          static_cast<DWORD>(path.size() + 1)));
  RegCloseKey(key);
}

// A new profile with one personal store per (file, display name), added in
// order. MAPI must be initialised.
inline void AddProfileWithStores(const std::string& profile,
                                 const std::vector<std::pair<std::string, std::string>>& stores) {
  ProfMan::CProfManProfilesArray profiles;
  CRefCountPtr<ProfMan::CProfManProfile> made = profiles.CreateNewProfile(profile);
  ASSERT_FALSE(made.IsNull()) << profile;
  for (const auto& store : stores)
    ASSERT_FALSE(made->GetPSTServices()->AddService(store.first.c_str(), store.second.c_str(), true).IsNull())
        << store.first;
}

inline void SetDefaultProfile(const std::string& profile) {
  CComPtr<IProfAdmin> admin;
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().MAPIAdminProfiles(0, &admin));
  ASSERT_EQ(S_OK, admin->SetDefaultProfile(const_cast<LPTSTR>(profile.c_str()), 0));
}

// The next count calls of the method fail with hr (count 0: every call).
inline void SetFault(const char* method, HRESULT hr, ULONG count) {
  auto fn = reinterpret_cast<decltype(&MAPITestSetFault)>(dlsym(LocateMAPIModule(), "MAPITestSetFault"));
  ASSERT_NE(nullptr, fn);
  fn(method, hr, count);
}

inline void ClearFaults() {
  auto fn = reinterpret_cast<decltype(&MAPITestClearFaults)>(dlsym(LocateMAPIModule(), "MAPITestClearFaults"));
  ASSERT_NE(nullptr, fn);
  fn();
}

}  // namespace Testing
