// Data protection: CryptProtectData and CryptUnprotectData for the current
// user, on libsodium.
//
// Each user has one random 256-bit key in a file only that user can read
// ($XDG_DATA_HOME/pairwell/protect/user.key, mode 0600, folder 0700, made on
// first use). A blob is sealed with XChaCha20-Poly1305: the description,
// the key's fingerprint and the optional entropy are authenticated with it,
// so a changed byte, another user's key or other entropy is refused. There
// is no built-in key.
#pragma once

#include "wintypes.h"

#include <string>

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB, CRYPT_INTEGER_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_AUDIT 0x10
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40

// GetLastError after a refused blob (damaged, foreign or not a blob).
#define NTE_BAD_DATA ((DWORD)0x80090005L)
#define NTE_BAD_KEY_STATE ((DWORD)0x8009000BL)

// out->pbData (and *description) are freed with LocalFree. Failures return
// FALSE with GetLastError set: ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED
// (machine-wide protection), ERROR_ACCESS_DENIED (the key file is open to
// others or not the user's own), an errno when the key cannot be read or
// made, NTE_BAD_DATA for a blob that does not open with this user's key.
BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

namespace Platform::Crypt {
// Where the current user's key lives (from the environment at the time of
// the call).
std::string UserKeyPath();
}  // namespace Platform::Crypt
