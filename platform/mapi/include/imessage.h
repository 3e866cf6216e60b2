// IMessage on IStorage: a message kept in a structured-storage file with the
// saved-message layout. The MAPI library exports the three standard entry
// points; it forwards them to the implementation in the mapi_imsg library
// (platform/mapi/imsg), which defines the Imsg... functions below. Without it
// the entry points answer MAPI_E_NO_SUPPORT.
#pragma once

#include "mapidefs.h"

struct IStorage;  // declared by the structured-storage layer
typedef IStorage* LPSTORAGE;

typedef struct _MSGSESS* LPMSGSESS;
typedef void(STDAPICALLTYPE MSGCALLRELEASE)(ULONG ulCallerData, LPMESSAGE lpMessage);

#define IMSG_NO_ISTG_COMMIT 0x00000001u

extern "C" {
DECLSPEC_EXPORT SCODE OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
DECLSPEC_EXPORT void CloseIMsgSession(LPMSGSESS lpMsgSess);
DECLSPEC_EXPORT SCODE OpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer,
                                     LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc,
                                     LPVOID lpMapiSup, LPSTORAGE lpStg, MSGCALLRELEASE* lpfMsgCallRelease,
                                     ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg);
}

typedef SCODE(STDAPICALLTYPE OPENIMSGSESSION)(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
typedef void(STDAPICALLTYPE CLOSEIMSGSESSION)(LPMSGSESS lpMsgSess);
typedef SCODE(STDAPICALLTYPE OPENIMSGONISTG)(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer,
                                             LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer,
                                             LPMALLOC lpMalloc, LPVOID lpMapiSup, LPSTORAGE lpStg,
                                             MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData,
                                             ULONG ulFlags, LPMESSAGE* lppMsg);
typedef OPENIMSGSESSION* LPOPENIMSGSESSION;
typedef CLOSEIMSGSESSION* LPCLOSEIMSGSESSION;
typedef OPENIMSGONISTG* LPOPENIMSGONISTG;

// Implemented by mapi_imsg (same contracts as the entry points above). The
// MAPI library is built with PWMAPI_HAVE_IMSG when that target exists and
// then forwards to these.
SCODE ImsgOpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
void ImsgCloseIMsgSession(LPMSGSESS lpMsgSess);
SCODE ImsgOpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                         LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc, LPVOID lpMapiSup, LPSTORAGE lpStg,
                         MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg);
