// Sessions, address book, profiles and message services, and the entry
// points of the MAPI library (MAPIInitialize, MAPILogonEx, MAPIAdminProfiles,
// the allocator). Callers that load the library with dlopen bind the entry
// points by name through the LP... function-pointer types below.
#pragma once

#include "mapidefs.h"
#include "mapitags.h"

// Declares the client side of MAPI: the interfaces a caller walks through and the C entry points
// that hand out the first of them. MAPIInitialize comes first; MAPILogonEx then gives an
// IMAPISession, from which stores, the address book and the service administration are opened,
// while MAPIAdminProfiles leads to the profiles without a session. From a profile the path goes
// down through IMsgServiceAdmin to IProviderAdmin. The interfaces are pure virtual, so the order
// of their methods is the binary contract between caller and library. Results come back through
// the last pointer parameters, with an HRESULT as the answer.
struct IMAPISession;
struct IAddrBook;
struct IProfAdmin;
struct IMsgServiceAdmin;
struct IProviderAdmin;
typedef IMAPISession* LPMAPISESSION;
typedef IAddrBook* LPADRBOOK;
typedef IProfAdmin* LPPROFADMIN;
typedef IMsgServiceAdmin* LPSERVICEADMIN;
typedef IProviderAdmin* LPPROVIDERADMIN;

// MAPIInitialize
#define MAPI_INIT_VERSION 0
// Single bits for ulFlags of MAPIINIT_0, combined with OR: notifications plus no COM
// initialisation is 0x1 | 0x8 = 0x9.
#define MAPI_MULTITHREAD_NOTIFICATIONS 0x00000001u
#define MAPI_NT_SERVICE 0x00010000u
#define MAPI_NO_COINIT 0x00000008u
// MAPIInitialize takes this as LPVOID, so the compiler does not check what is passed. The version
// stands first and tells the layout of the rest.
typedef struct {
  ULONG ulVersion;
  ULONG ulFlags;
} MAPIINIT_0, *LPMAPIINIT_0;
typedef MAPIINIT_0 MAPIINIT, *LPMAPIINIT;

// MAPILogonEx
#define MAPI_LOGON_UI 0x00000001u
// The logon flags share no bit with each other, so they combine freely: MAPI_EXTENDED |
// MAPI_NEW_SESSION | MAPI_USE_DEFAULT is 0x20 | 0x02 | 0x40 = 0x62. A new flag for MAPILogonEx
// needs a bit that is free in this group.
#define MAPI_PASSWORD_UI 0x00020000u
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_FORCE_DOWNLOAD 0x00001000u
#define MAPI_EXTENDED 0x00000020u
#define MAPI_ALLOW_OTHERS 0x00000008u
#define MAPI_EXPLICIT_PROFILE 0x00000010u
#define MAPI_USE_DEFAULT 0x00000040u
#define MAPI_SERVICE_UI_ALWAYS 0x00002000u
#define MAPI_NO_MAIL 0x00008000u
#define MAPI_TIMEOUT_SHORT 0x00100000u

// Logoff
#define MAPI_LOGOFF_SHARED 0x00000001u
// Flag values have a meaning only for the call they belong to: 0x2 is this flag in Logoff but
// MAPI_NEW_SESSION in MAPILogonEx.
#define MAPI_LOGOFF_UI 0x00000002u

// Message services and profiles
#define SERVICE_UI_ALWAYS 0x00000002u
#define SERVICE_UI_ALLOWED 0x00000010u
#define MAPI_DEFAULT_SERVICES 0x00000001u
// From here on the flags describe a service, whereas the SERVICE_UI_ ones above are passed to
// calls. The two sets overlap (SERVICE_SINGLE_COPY and SERVICE_UI_ALWAYS are both 0x2), so they
// must not be mixed in one value.
#define SERVICE_DEFAULT_STORE 0x00000001u
#define SERVICE_SINGLE_COPY 0x00000002u
#define SERVICE_CREATE_WITH_STORE 0x00000004u
#define SERVICE_PRIMARY_IDENTITY 0x00000008u
#define SERVICE_NO_PRIMARY_IDENTITY 0x00000020u

// Address book
#define MAPI_ONE_OFF_UNIQUE 0x00040000u
#define MAPI_SEND_NO_RICH_INFO 0x00010000u
#define MAPI_AB_NOMODIFY 0x00000400u
#define AB_NO_DIALOG 0x00000001u
// These three are states, not bits to combine. Unresolved is 0, so a test with & cannot find it;
// compare with ==.
#define MAPI_UNRESOLVED 0x00000000u
#define MAPI_AMBIGUOUS 0x00000001u
#define MAPI_RESOLVED 0x00000002u

// The three IUnknown methods take the first vtable slots, so GetLastError is slot 3 counted from
// 0. Inserting, removing or reordering a method shifts the later slots and breaks callers built
// against the old order.
struct IMAPISession : public IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetMsgStoresTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // The result is typed LPMDB whatever interface lpInterface names; a caller that asks for another
  // one has to cast.
  STDMETHOD(OpenMsgStore)(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                          ULONG ulFlags, LPMDB* lppMDB) PURE;
  STDMETHOD(OpenAddressBook)(ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) PURE;
  STDMETHOD(OpenProfileSection)(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) PURE;
  STDMETHOD(GetStatusTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // The object comes back as a plain IUnknown; *lpulObjType (a folder, a message and so on) tells
  // the caller which interface to treat it as.
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;
  // Two different byte strings may name the same object, so entry ids are compared through this
  // call and not with memcmp. The answer is in *lpulResult; the HRESULT only tells whether the
  // comparison worked.
  STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                             ULONG ulFlags, ULONG* lpulResult) PURE;
  // The number written to *lpulConnection is the only handle to the registration: keep it for
  // Unadvise on the same object.
  STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                    ULONG_PTR* lpulConnection) PURE;
  STDMETHOD(Unadvise)(ULONG_PTR ulConnection) PURE;
  STDMETHOD(MessageOptions)(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszAdrType, LPMESSAGE lpMessage) PURE;
  STDMETHOD(QueryDefaultMessageOpt)(LPTSTR lpszAdrType, ULONG ulFlags, ULONG* lpcValues,
                                    LPSPropValue* lppOptions) PURE;
  // Three levels of pointer: the caller passes the address of an LPTSTR*, which receives an array
  // of *lpcAdrTypes strings.
  STDMETHOD(EnumAdrTypes)(ULONG ulFlags, ULONG* lpcAdrTypes, LPTSTR** lpppszAdrTypes) PURE;
  STDMETHOD(QueryIdentity)(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) PURE;
  // Ends the session but does not give up the caller's reference; Release is still needed
  // afterwards.
  STDMETHOD(Logoff)(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) PURE;
  STDMETHOD(SetDefaultStore)(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) PURE;
  // Reaches the services of the profile this session is logged on to, hence no profile name or
  // password, unlike IProfAdmin::AdminServices.
  STDMETHOD(AdminServices)(ULONG ulFlags, LPSERVICEADMIN* lppServiceAdmin) PURE;
  // ulMessageToken is the token that PrepareForm wrote for the message, so PrepareForm has to be
  // called first.
  STDMETHOD(ShowForm)(ULONG_PTR ulUIParam, LPMDB lpMsgStore, LPMAPIFOLDER lpParentFolder, LPCIID lpInterface,
                      ULONG ulMessageToken, LPMESSAGE lpMessageSent, ULONG ulFlags, ULONG ulMessageStatus,
                      ULONG ulMessageFlags, ULONG ulAccess, LPSTR lpszMessageClass) PURE;
  STDMETHOD(PrepareForm)(LPCIID lpInterface, LPMESSAGE lpMessage, ULONG* lpulMessageToken) PURE;
};

// Opaque pointers stand in for the dialog types so that Address and Details keep their parameters
// and their slots, and the methods after them stay in place.
typedef void* LPADRPARM;   // the address dialog is not offered here
typedef void* LPFNDISMISS;
typedef void* LPFNBUTTON;

// Derives from IMAPIProp, so its own methods start after the property methods. GetLastError is
// inherited from there, which is why it is not declared again as in the other interfaces here.
struct IAddrBook : public IMAPIProp {
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;
  STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                             ULONG ulFlags, ULONG* lpulResult) PURE;
  STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                    ULONG_PTR* lpulConnection) PURE;
  STDMETHOD(Unadvise)(ULONG_PTR ulConnection) PURE;
  // Builds an entry id out of the three strings alone, for a recipient that no address book
  // container holds.
  STDMETHOD(CreateOneOff)(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                          ULONG* lpcbEntryID, LPENTRYID* lppEntryID) PURE;
  // Three pairs of size and entry id: the container that takes the entry, the template it is made
  // from, and the new entry as the result.
  STDMETHOD(NewEntry)(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer, LPENTRYID lpEIDContainer,
                      ULONG cbEIDNewEntryTpl, LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
                      LPENTRYID* lppEIDNewEntry) PURE;
  // Works on the caller's list in place and may replace an entry's rgPropVals. Each of these
  // arrays must therefore be a buffer of its own from MAPIAllocateBuffer, not chained to the list
  // with MAPIAllocateMore.
  STDMETHOD(ResolveName)(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszNewEntryTitle, LPADRLIST lpAdrList) PURE;
  STDMETHOD(Address)(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms, LPADRLIST* lppAdrList) PURE;
  STDMETHOD(Details)(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss, LPVOID lpvDismissContext, ULONG cbEntryID,
                     LPENTRYID lpEntryID, LPFNBUTTON lpfButtonCallback, LPVOID lpvButtonContext,
                     LPTSTR lpszButtonText, ULONG ulFlags) PURE;
  STDMETHOD(RecipOptions)(ULONG_PTR ulUIParam, ULONG ulFlags, LPADRENTRY lpRecip) PURE;
  STDMETHOD(QueryDefaultRecipOpt)(LPTSTR lpszAdrType, ULONG ulFlags, ULONG* lpcValues,
                                  LPSPropValue* lppOptions) PURE;
  STDMETHOD(GetPAB)(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) PURE;
  STDMETHOD(SetPAB)(ULONG cbEntryID, LPENTRYID lpEntryID) PURE;
  STDMETHOD(GetDefaultDir)(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) PURE;
  STDMETHOD(SetDefaultDir)(ULONG cbEntryID, LPENTRYID lpEntryID) PURE;
  // The path comes as a row set, in which each row has its own buffer: free it with FreeProws, not
  // with a single MAPIFreeBuffer.
  STDMETHOD(GetSearchPath)(ULONG ulFlags, LPSRowSet* lppSearchPath) PURE;
  STDMETHOD(SetSearchPath)(ULONG ulFlags, LPSRowSet lpSearchPath) PURE;
  // Changes the recipient list in place, so the rule for rgPropVals given at ResolveName holds
  // here too.
  STDMETHOD(PrepareRecips)(ULONG ulFlags, LPSPropTagArray lpPropTagArray, LPADRLIST lpRecipList) PURE;
};

// Works on profiles by name and needs no session; AdminServices is the step down into one profile.
struct IProfAdmin : public IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetProfileTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(CreateProfile)(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(DeleteProfile)(LPTSTR lpszProfileName, ULONG ulFlags) PURE;
  STDMETHOD(ChangeProfilePassword)(LPTSTR lpszProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewPassword,
                                   ULONG ulFlags) PURE;
  STDMETHOD(CopyProfile)(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
                         ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  // Has the same parameter types as CopyProfile. Swapping the two declarations would still compile
  // and make callers copy where they mean to rename.
  STDMETHOD(RenameProfile)(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
                           ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(SetDefaultProfile)(LPTSTR lpszProfileName, ULONG ulFlags) PURE;
  STDMETHOD(AdminServices)(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags,
                           LPSERVICEADMIN* lppServiceAdmin) PURE;
};

// Services are addressed by their MAPIUID, not by name, because one profile can hold the same
// service more than once.
struct IMsgServiceAdmin : public IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetMsgServiceTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // Does not return the new service's MAPIUID. The caller looks it up in the table from
  // GetMsgServiceTable before it can call ConfigureMsgService.
  STDMETHOD(CreateMsgService)(LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(DeleteMsgService)(LPMAPIUID lpUID) PURE;
  STDMETHOD(CopyMsgService)(LPMAPIUID lpUID, LPTSTR lpszDisplayName, LPCIID lpInterfaceToCopy,
                            LPCIID lpInterfaceDst, LPVOID lpObjectDst, ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(RenameMsgService)(LPMAPIUID lpUID, ULONG ulFlags, LPTSTR lpszDisplayName) PURE;
  STDMETHOD(ConfigureMsgService)(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cValues,
                                 LPSPropValue lpProps) PURE;
  STDMETHOD(OpenProfileSection)(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) PURE;
  // lpUIDList points to cUID MAPIUIDs in a row, and their order is the order being set.
  STDMETHOD(MsgServiceTransportOrder)(ULONG cUID, LPMAPIUID lpUIDList, ULONG ulFlags) PURE;
  STDMETHOD(AdminProviders)(LPMAPIUID lpUID, ULONG ulFlags, LPPROVIDERADMIN* lppProviderAdmin) PURE;
  STDMETHOD(SetPrimaryIdentity)(LPMAPIUID lpUID, ULONG ulFlags) PURE;
  STDMETHOD(GetProviderTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
};

struct IProviderAdmin : public IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetProviderTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // Unlike CreateMsgService, this hands back the identifier of what it created, in *lpUID.
  STDMETHOD(CreateProvider)(LPTSTR lpszProvider, ULONG cValues, LPSPropValue lpProps, ULONG_PTR ulUIParam,
                            ULONG ulFlags, MAPIUID* lpUID) PURE;
  STDMETHOD(DeleteProvider)(LPMAPIUID lpUID) PURE;
  STDMETHOD(OpenProfileSection)(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) PURE;
};

// ---------------------------------------------------------------- entry points
extern "C" {
// C linkage keeps the exported names unmangled, so that dlsym finds them under exactly these
// names. Each successful call is paired with one MAPIUninitialize.
DECLSPEC_EXPORT HRESULT MAPIInitialize(LPVOID lpMapiInit);
DECLSPEC_EXPORT void MAPIUninitialize(void);
DECLSPEC_EXPORT SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
// lpObject is a block from this allocator. The new block lives as long as the buffer lpObject
// belongs to and is not freed by itself.
DECLSPEC_EXPORT SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
DECLSPEC_EXPORT ULONG MAPIFreeBuffer(LPVOID lpBuffer);
DECLSPEC_EXPORT HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                                    LPMAPISESSION* lppSession);
DECLSPEC_EXPORT HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
}

// These are function types, not pointers; the LP types below add the pointer. A change to an entry
// point's parameters must be repeated here, since the cast of a dlsym result hides a mismatch.
typedef HRESULT(STDMETHODCALLTYPE MAPIINITIALIZE)(LPVOID lpMapiInit);
typedef void(STDMETHODCALLTYPE MAPIUNINITIALIZE)(void);
typedef HRESULT(STDMETHODCALLTYPE MAPILOGONEX)(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword,
                                               ULONG ulFlags, LPMAPISESSION* lppSession);
typedef HRESULT(STDMETHODCALLTYPE MAPIADMINPROFILES)(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
typedef SCODE(STDMETHODCALLTYPE MAPIALLOCATEBUFFER)(ULONG cbSize, LPVOID* lppBuffer);
typedef SCODE(STDMETHODCALLTYPE MAPIALLOCATEMORE)(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
typedef ULONG(STDMETHODCALLTYPE MAPIFREEBUFFER)(LPVOID lpBuffer);
typedef MAPIINITIALIZE* LPMAPIINITIALIZE;
typedef MAPIUNINITIALIZE* LPMAPIUNINITIALIZE;
typedef MAPILOGONEX* LPMAPILOGONEX;
typedef MAPIADMINPROFILES* LPMAPIADMINPROFILES;
typedef MAPIALLOCATEBUFFER* LPMAPIALLOCATEBUFFER;
typedef MAPIALLOCATEMORE* LPMAPIALLOCATEMORE;
typedef MAPIFREEBUFFER* LPMAPIFREEBUFFER;
