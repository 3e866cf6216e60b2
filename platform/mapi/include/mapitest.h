// Test and host hooks of the MAPI library (not part of the MAPI interface).
#pragma once

#include "mapidefs.h"

extern "C" {
// Fault injection: the next `count` calls of the named method answer `hr`
// without doing anything (count 0 = every call until cleared). Names are
// "Interface::Method" as in the interface declarations, for example
// "IMAPIFolder::CreateMessage", "IMAPIProp::SaveChanges", "IMAPITable::QueryRows",
// or an entry point name such as "MAPILogonEx". The environment variable
// PWMAPI_FAULTS="Name=0x80004005[:count],..." sets faults at MAPIInitialize.
DECLSPEC_EXPORT void MAPITestSetFault(const char* method, HRESULT hr, ULONG count);
// The same after `skip` calls that still succeed: a test walks a fault
// through every call of a method in turn.
DECLSPEC_EXPORT void MAPITestSetFaultAfter(const char* method, HRESULT hr, ULONG skip, ULONG count);
// The calls still to succeed before that fault starts (0 once it has or when
// none is set): with a large skip, a count of the method's calls.
DECLSPEC_EXPORT ULONG MAPITestFaultPending(const char* method);
DECLSPEC_EXPORT void MAPITestClearFaults(void);

// Notification pump hook: called from any thread whenever notifications may
// be waiting; the host then calls HrDispatchNotifications on the thread that
// initialised MAPI (a window's event loop posts itself a message). Returns
// nothing; pass a null function to remove the hook.
typedef void (*LPMAPINOTIFYWAKE)(void* context);
DECLSPEC_EXPORT void MAPISetNotifyWake(LPMAPINOTIFYWAKE wake, void* context);

// Grouped commits for a host that stores many items in a row and can wait
// before it reports them stored. While the calling thread defers (TRUE), the
// changes it saves stay in the store's open transaction, which the changes of
// other threads join; MAPICommitDeferred commits what every thread left
// there, and until then no notification tells of those changes. A change
// saved while not deferring commits the waiting ones with it. Answers S_OK
// when everything deferred since the last call is committed, and an error
// when none of it is kept (a failed commit or a failed write took the
// group back).
DECLSPEC_EXPORT void MAPIDeferCommits(BOOL defer);
DECLSPEC_EXPORT HRESULT MAPICommitDeferred(void);

// For a host that keeps its own copy of what a folder holds and reads the
// whole contents table only once: the entry ids of the objects written into
// `folder`, changed, moved out of it or deleted after position `since` of
// its store's change log (`*changed`, one MAPIFreeBuffer; ids of objects
// that are gone or elsewhere now are among them), and the position that
// brings the copy up to date (`*upto`). With `changed` null, only the
// position now: taken before a whole read, it is where the next call starts.
// MAPI_E_NOT_FOUND when the log cannot tell what changed since `since`
// (it does not reach back so far, or belongs to another file): the host
// reads the whole table again. MAPI_E_OBJECT_DELETED when the folder is gone.
DECLSPEC_EXPORT HRESULT MAPIGetFolderChanges(LPMAPIFOLDER folder, ULONGLONG since, ULONGLONG* upto,
                                             LPENTRYLIST* changed);

// Where the profiles and stores of this user live (under $XDG_DATA_HOME).
// Writes at most cb bytes including the terminating zero; answers the length.
DECLSPEC_EXPORT ULONG MAPIGetDataRoot(LPSTR buffer, ULONG cb);
}
