// The installer functions as the setup program binds them: component
// locator, related-products and installed-products enumeration, over the
// product database of this machine (InstallerDatabase.h).
#pragma once

#include "winsys.h"

typedef enum tagINSTALLSTATE {
  INSTALLSTATE_NOTUSED = -7,
  INSTALLSTATE_BADCONFIG = -6,
  INSTALLSTATE_INCOMPLETE = -5,
  INSTALLSTATE_SOURCEABSENT = -4,
  INSTALLSTATE_MOREDATA = -3,
  INSTALLSTATE_INVALIDARG = -2,
  INSTALLSTATE_UNKNOWN = -1,
  INSTALLSTATE_BROKEN = 0,
  INSTALLSTATE_ADVERTISED = 1,
  INSTALLSTATE_REMOVED = 1,
  INSTALLSTATE_ABSENT = 2,
  INSTALLSTATE_LOCAL = 3,
  INSTALLSTATE_SOURCE = 4,
  INSTALLSTATE_DEFAULT = 5,
} INSTALLSTATE;

// A product or component code in registry form with its terminator.
#define MSI_GUID_CHARS 39

#ifndef ERROR_BAD_CONFIGURATION
#define ERROR_BAD_CONFIGURATION 1610L
#endif
#ifndef ERROR_UNKNOWN_PRODUCT
#define ERROR_UNKNOWN_PRODUCT 1605L
#endif

// The install state of a component and the path of its key file.
// pcchBuf holds the buffer's size in characters and receives the path's
// length; a buffer too small gets INSTALLSTATE_MOREDATA and the length needed.
// A component registered as local or from source whose key file is gone is
// absent; a component the database does not know is unknown; a database that
// cannot be read is a bad configuration.
INSTALLSTATE MsiLocateComponentA(LPCSTR szComponent, LPSTR lpPathBuf, LPDWORD pcchBuf);

// The product codes installed with an upgrade code, one per index from 0.
// lpProductBuf takes at least MSI_GUID_CHARS characters. ERROR_SUCCESS,
// ERROR_NO_MORE_ITEMS past the last one, ERROR_INVALID_PARAMETER for a bad
// code or buffer, ERROR_BAD_CONFIGURATION when the database is damaged.
UINT MsiEnumRelatedProductsA(LPCSTR lpUpgradeCode, DWORD dwReserved, DWORD iProductIndex, LPSTR lpProductBuf);

// The installed products, one per index from 0; results as above.
UINT MsiEnumProductsA(DWORD iProductIndex, LPSTR lpProductBuf);
