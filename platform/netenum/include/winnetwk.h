// Network neighbourhood enumeration in the shape of the Windows networking
// functions (WNetOpenEnum, WNetEnumResource, WNetCloseEnum).
//
// The computers of the local network come from a source: by default DNS-SD
// over the Avahi daemon (see NetworkSource.h for what is browsed), in tests a
// fake source that the test fills. Only the context scope of computers is
// offered: every entry is a server whose remote name is "\\NAME".
#pragma once

#include "wintypes.h"

#define RESOURCE_CONNECTED 0x00000001
#define RESOURCE_GLOBALNET 0x00000002
#define RESOURCE_REMEMBERED 0x00000003
#define RESOURCE_CONTEXT 0x00000005

#define RESOURCETYPE_ANY 0x00000000
#define RESOURCETYPE_DISK 0x00000001
#define RESOURCETYPE_PRINT 0x00000002

#define RESOURCEUSAGE_CONNECTABLE 0x00000001
#define RESOURCEUSAGE_CONTAINER 0x00000002

#define RESOURCEDISPLAYTYPE_GENERIC 0x00000000
#define RESOURCEDISPLAYTYPE_DOMAIN 0x00000001
#define RESOURCEDISPLAYTYPE_SERVER 0x00000002

#ifndef ERROR_NO_NETWORK
#define ERROR_NO_NETWORK 100L /* ENETDOWN */
#endif

typedef struct _NETRESOURCEA {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPSTR lpLocalName;
  LPSTR lpRemoteName;
  LPSTR lpComment;
  LPSTR lpProvider;
} NETRESOURCEA, *LPNETRESOURCEA;
typedef NETRESOURCEA NETRESOURCE;
typedef LPNETRESOURCEA LPNETRESOURCE;

// Opens an enumeration. Only RESOURCE_CONTEXT without a start container is
// supported (ERROR_NOT_SUPPORTED otherwise); ERROR_NO_NETWORK when the source
// cannot be reached.
DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEA container, LPHANDLE enumHandle);
// Fills the buffer with up to *count entries (0xFFFFFFFF: as many as fit):
// the NETRESOURCEA records first, their texts after them in the same buffer.
// *count receives the number written. ERROR_NO_MORE_ITEMS at the end;
// ERROR_MORE_DATA with *bufferSize set to the size needed when not even one
// entry fits. An entry that did not fit is returned by the next call.
DWORD WNetEnumResourceA(HANDLE enumHandle, LPDWORD count, LPVOID buffer, LPDWORD bufferSize);
DWORD WNetCloseEnum(HANDLE enumHandle);

#define WNetOpenEnum WNetOpenEnumA
#define WNetEnumResource WNetEnumResourceA
