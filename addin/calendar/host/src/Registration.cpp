// The registration script of the add-in: its ProgIDs and class id under the
// classes root, and the mail client's add-in key (load on demand) of the
// current user. Unregistration removes what registration added and leaves
// the shared parent keys ("CLSID", the add-in folder) alone.
#include "Addin.h"
#include "Logger.h"
#include "StringUtils.h"
#include "TidewellModule.h"
#include "winsys.h"

namespace {

// The braced GUID text is 38 characters plus its terminator, so the 40-element buffer holds it
// whole. The string built from it stops at the terminator.
std::string ClassIdText() {
  OLECHAR buffer[40] = {};
  StringFromGUID2(CLSID_Addin, buffer, 40);
  return ToUtf8(std::u16string(buffer));
}

// Creates the key with any missing parents, or opens it if it is there, so callers need not write
// parents first. A null name sets the key's default value. The size counts the terminating zero,
// as REG_SZ data requires: "abc" is stored as 4 bytes.
LONG SetString(HKEY root, const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(key);
  return rc;
}

LONG SetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return rc;
}

// Turns a registry result into the HRESULT that callers expect: ERROR_ACCESS_DENIED (5) becomes
// 0x80070005.
HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

}  // namespace

namespace TidewellModule {

HRESULT Register(const std::string& modulePath) {
  // Checked before the first registry change, so a call without a path leaves an existing
  // registration as it was.
  if (modulePath.empty()) return E_FAIL;
  const std::string clsid = ClassIdText();
  const std::string clsidKey = std::string("CLSID\\") + clsid;
  const std::string progId = kProgId, viProgId = kVersionIndependentProgId;
  // ForceRemove: the class key starts afresh.
  DeleteRegistryTree(HKEY_CLASSES_ROOT, FromUtf8(clsidKey));
  // Each row is one text value, and a null name means the key's default value. The rows link both
  // ways: each ProgID's CLSID subkey leads to the class id, whose key leads back to the ProgIDs
  // and, through InprocServer32, to the library COM loads.
  struct {
    HKEY root;
    std::string path;
    const char* name;
    std::string value;
  } strings[] = {
      {HKEY_CLASSES_ROOT, progId, nullptr, kFriendlyName},
      {HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr, clsid},
      {HKEY_CLASSES_ROOT, viProgId, nullptr, kFriendlyName},
      {HKEY_CLASSES_ROOT, viProgId + "\\CLSID", nullptr, clsid},
      {HKEY_CLASSES_ROOT, viProgId + "\\CurVer", nullptr, progId},
      {HKEY_CLASSES_ROOT, clsidKey, nullptr, kFriendlyName},
      {HKEY_CLASSES_ROOT, clsidKey + "\\ProgID", nullptr, progId},
      {HKEY_CLASSES_ROOT, clsidKey + "\\VersionIndependentProgID", nullptr, viProgId},
      {HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", nullptr, modulePath},
      {HKEY_CURRENT_USER, kOutlookAddinKey, "FriendlyName", kFriendlyName},
      {HKEY_CURRENT_USER, kOutlookAddinKey, "Description", kFriendlyName},
  };
  for (const auto& s : strings) {
    LONG rc = SetString(s.root, s.path, s.name, s.value);
    if (rc != ERROR_SUCCESS) {
      LogMessage(Logger::SEVERE, "DllRegisterServer FAILED: " + s.path);
      // Rolls back the rows already written. The result of the rollback is dropped and rc keeps
      // the error that caused it, so the caller learns the original reason.
      Unregister();
      return FromWin32(rc);
    }
  }
  LONG rc = SetDword(HKEY_CURRENT_USER, kOutlookAddinKey, "LoadBehavior", kLoadOnDemand);
  // Runs only if LoadBehavior was written, so rc holds the first failure of the two and one check
  // below covers both.
  if (rc == ERROR_SUCCESS) rc = SetDword(HKEY_CURRENT_USER, kOutlookAddinKey, "CommandLineSafe", 0);
  if (rc != ERROR_SUCCESS) {
    LogMessage(Logger::SEVERE, "DllRegisterServer FAILED: " + std::string(kOutlookAddinKey));
    Unregister();
  }
  return FromWin32(rc);
}

HRESULT Unregister() {
  const std::string clsid = ClassIdText();
  LONG result = ERROR_SUCCESS;
  // The class id key is named in full below "CLSID\\", since the deletion takes the whole tree
  // under the path it is given.
  for (auto [root, path] : {std::pair<HKEY, std::string>{HKEY_CLASSES_ROOT, kProgId},
                            {HKEY_CLASSES_ROOT, kVersionIndependentProgId},
                            {HKEY_CLASSES_ROOT, "CLSID\\" + clsid},
                            {HKEY_CURRENT_USER, kOutlookAddinKey}}) {
    LONG rc = DeleteRegistryTree(root, FromUtf8(path));
    // A key that is already gone counts as removed, so this also works after a partial
    // registration or a second call. Other errors don't stop the loop: the remaining keys are
    // still tried and the first error is returned.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && result == ERROR_SUCCESS) result = rc;
  }
  return FromWin32(result);
}

}  // namespace TidewellModule
