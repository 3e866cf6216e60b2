// Utility entry points of the MAPI library: whole-table queries, single
// properties, freeing row sets and address lists, the default allocator,
// advise sinks over a callback, store entry-id wrapping and notification
// dispatch. Plus the LP... types to bind them by name.
#pragma once

#include "imessage.h"
#include "mapix.h"

extern "C" {
DECLSPEC_EXPORT HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
DECLSPEC_EXPORT HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
DECLSPEC_EXPORT HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
DECLSPEC_EXPORT void FreeProws(LPSRowSet lpRows);
DECLSPEC_EXPORT void FreePadrlist(LPADRLIST lpAdrlist);
DECLSPEC_EXPORT LPMALLOC MAPIGetDefaultMalloc(void);
DECLSPEC_EXPORT HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                                          LPMAPIADVISESINK* lppAdviseSink);
DECLSPEC_EXPORT HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry,
                                         LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                         LPENTRYID* lppWrappedEntry);
// Delivers the queued notifications of this process. Only the thread that
// called MAPIInitialize receives them; on any other thread it does nothing.
DECLSPEC_EXPORT HRESULT HrDispatchNotifications(ULONG ulFlags);
// Finds a property in an array by tag (type included); null when absent.
DECLSPEC_EXPORT LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);
}

typedef HRESULT(STDAPICALLTYPE HRQUERYALLROWS)(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                                               LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet,
                                               LONG crowsMax, LPSRowSet* lppRows);
typedef HRESULT(STDAPICALLTYPE HRGETONEPROP)(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
typedef HRESULT(STDAPICALLTYPE HRSETONEPROP)(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
typedef void(STDAPICALLTYPE FREEPROWS)(LPSRowSet lpRows);
typedef void(STDAPICALLTYPE FREEPADRLIST)(LPADRLIST lpAdrlist);
typedef LPMALLOC(STDAPICALLTYPE MAPIGETDEFAULTMALLOC)(void);
typedef HRESULT(STDAPICALLTYPE HRALLOCADVISESINK)(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                                                  LPMAPIADVISESINK* lppAdviseSink);
typedef HRESULT(STDAPICALLTYPE WRAPSTOREENTRYID)(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry,
                                                 LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                                 LPENTRYID* lppWrappedEntry);
typedef HRESULT(STDAPICALLTYPE HRDISPATCHNOTIFICATIONS)(ULONG ulFlags);
typedef HRQUERYALLROWS* LPHRQUERYALLROWS;
typedef HRGETONEPROP* LPHRGETONEPROP;
typedef HRSETONEPROP* LPHRSETONEPROP;
typedef FREEPROWS* LPFREEPROWS;
typedef FREEPADRLIST* LPFREEPADRLIST;
typedef MAPIGETDEFAULTMALLOC* LPMAPIGETDEFAULTMALLOC;
typedef HRALLOCADVISESINK* LPHRALLOCADVISESINK;
typedef WRAPSTOREENTRYID* LPWRAPSTOREENTRYID;
typedef HRDISPATCHNOTIFICATIONS* LPHRDISPATCHNOTIFICATIONS;
