// The installer functions over the product database.
#include <unistd.h>

#include <cstring>

#include "InstallerDatabase.h"
#include "msi.h"

using Installer::Database;

namespace {

bool Load(Database& db) { return Installer::ReadDatabase(Installer::DatabasePath(), db); }

// No size is passed, so the caller's buffer must have room for the code and its terminating null.
void CopyCode(const std::string& code, LPSTR buffer) {
  std::memcpy(buffer, code.c_str(), code.size() + 1);
}

}  // namespace

INSTALLSTATE MsiLocateComponentA(LPCSTR szComponent, LPSTR lpPathBuf, LPDWORD pcchBuf) {
  // A null buffer with a count asks for the length, and both null ask for the state alone; a
  // buffer without a count is refused.
  if (!szComponent || !Installer::IsRegistryGuid(szComponent) || (lpPathBuf && !pcchBuf))
    return INSTALLSTATE_INVALIDARG;
  Database db;
  if (!Load(db)) return INSTALLSTATE_BADCONFIG;
  const Installer::ComponentRecord* c = db.FindComponent(szComponent);
  if (!c) return INSTALLSTATE_UNKNOWN;
  // The recorded number is used directly as the state; InstallPackage records 3 for each
  // component.
  INSTALLSTATE state = static_cast<INSTALLSTATE>(c->state);
  // A key file that is gone makes an installed component absent.
  if ((state == INSTALLSTATE_LOCAL || state == INSTALLSTATE_SOURCE) && !c->keyPath.empty() &&
      ::access(c->keyPath.c_str(), F_OK) != 0)
    state = INSTALLSTATE_ABSENT;
  // On entry the count is the room including the null, on return the length without it. For a path
  // of 20 characters, room 20 gives INSTALLSTATE_MOREDATA and room 21 fits, so callers add one to
  // the returned length.
  if (pcchBuf) {
    DWORD need = static_cast<DWORD>(c->keyPath.size());
    DWORD room = *pcchBuf;
    *pcchBuf = need;
    if (lpPathBuf) {
      if (room <= need) {
        if (room > 0) lpPathBuf[0] = '\0';
        return INSTALLSTATE_MOREDATA;
      }
      std::memcpy(lpPathBuf, c->keyPath.c_str(), need + 1);
    }
  }
  return state;
}

UINT MsiEnumRelatedProductsA(LPCSTR lpUpgradeCode, DWORD dwReserved, DWORD iProductIndex, LPSTR lpProductBuf) {
  if (!lpUpgradeCode || !Installer::IsRegistryGuid(lpUpgradeCode) || dwReserved != 0 || !lpProductBuf)
    return ERROR_INVALID_PARAMETER;
  Database db;
  if (!Load(db)) return ERROR_BAD_CONFIGURATION;
  // Compared in the normalized form in which ParseManifest stores codes.
  std::string upgrade = Installer::NormalizeGuid(lpUpgradeCode);
  DWORD index = 0;
  for (const Installer::ProductRecord& p : db.products) {
    if (p.upgradeCode != upgrade) continue;
    // The index counts matching products only. Each call reads the database again, so a change
    // between calls can shift the positions.
    if (index++ == iProductIndex) {
      CopyCode(p.productCode, lpProductBuf);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_MORE_ITEMS;
}

UINT MsiEnumProductsA(DWORD iProductIndex, LPSTR lpProductBuf) {
  if (!lpProductBuf) return ERROR_INVALID_PARAMETER;
  Database db;
  if (!Load(db)) return ERROR_BAD_CONFIGURATION;
  if (iProductIndex >= db.products.size()) return ERROR_NO_MORE_ITEMS;
  CopyCode(db.products[iProductIndex].productCode, lpProductBuf);
  return ERROR_SUCCESS;
}
