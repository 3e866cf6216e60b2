// Binding to directory objects by path, enumerating containers, and the
// layer's memory.
//
// Paths: "LDAP:" and "GC:" are the two namespaces; "LDAP://[server/]DN" and
// "GC://[server/]DN" name an object ("RootDSE" names the server's root entry).
// The server behind a path:
//   LDAP  the environment variable PAIRWELL_LDAP_URI (an LDAP URI such as
//         "ldap://dc1.example.org:389"); else the server named in the path
//         ("ldap://<server>"); else the machine's OpenLDAP client
//         configuration (ldap.conf: URI, BASE).
//   GC    the environment variable PAIRWELL_GC_URI; else the server named in
//         the path on the catalogue port 3268. Without either there is no
//         catalogue and binding fails, so callers fall back to LDAP.
// TLS certificates are checked as the client configuration says (OpenLDAP's
// default demands a valid certificate).
#pragma once

#include "adserr.h"
#include "iads.h"

// Opens the object at the path. A user name and password bind with them
// (simple bind, user name as the bind DN); without a user name the bind is
// anonymous. The password is never logged or kept after the bind.
HRESULT ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwReserved, REFIID riid,
                      void** ppObject);
// Opens the object at the path with the default credentials (anonymous).
HRESULT ADsGetObject(LPCWSTR lpszPathName, REFIID riid, void** ppObject);

HRESULT ADsBuildEnumerator(IADsContainer* pADsContainer, IEnumVARIANT** ppEnumVariant);
HRESULT ADsFreeEnumerator(IEnumVARIANT* pEnumVariant);
HRESULT ADsEnumerateNext(IEnumVARIANT* pEnumVariant, ULONG cElements, VARIANT* pvar, ULONG* pcElementsFetched);

LPVOID AllocADsMem(DWORD cb);
BOOL FreeADsMem(LPVOID pMem);
LPWSTR AllocADsStr(LPCWSTR pStr);
BOOL FreeADsStr(LPWSTR pStr);
