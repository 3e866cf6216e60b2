// The directory service interfaces: value types, search and attribute
// records, the object, container, search and system-information interfaces,
// as far as the program's callers reach them. Served by this layer over an
// LDAP server (see adshlp.h for how paths find their server).
#pragma once

#include "oaidl.h"

// ---------------------------------------------------------------- value types
typedef enum {
  // ADSVALUE::dwType holds one of these numbers and tells a reader which union member is valid.
  // The numbers are part of the binary contract with callers, so existing entries must keep their
  // values.
  ADSTYPE_INVALID = 0,
  ADSTYPE_DN_STRING = 1,
  ADSTYPE_CASE_EXACT_STRING = 2,
  ADSTYPE_CASE_IGNORE_STRING = 3,
  ADSTYPE_PRINTABLE_STRING = 4,
  ADSTYPE_NUMERIC_STRING = 5,
  ADSTYPE_BOOLEAN = 6,
  ADSTYPE_INTEGER = 7,
  ADSTYPE_OCTET_STRING = 8,
  ADSTYPE_UTC_TIME = 9,
  ADSTYPE_LARGE_INTEGER = 10,
  // Carried as raw bytes. BlockBuilder::Fill stores this type, octet strings and security
  // descriptors through the same OctetString member.
  ADSTYPE_PROV_SPECIFIC = 11,
  ADSTYPE_OBJECT_CLASS = 12,
  ADSTYPE_CASEIGNORE_LIST = 13,
  ADSTYPE_OCTET_LIST = 14,
  ADSTYPE_PATH = 15,
  ADSTYPE_POSTALADDRESS = 16,
  ADSTYPE_TIMESTAMP = 17,
  ADSTYPE_BACKLINK = 18,
  ADSTYPE_TYPEDNAME = 19,
  ADSTYPE_HOLD = 20,
  ADSTYPE_NETADDRESS = 21,
  ADSTYPE_REPLICAPOINTER = 22,
  ADSTYPE_FAXNUMBER = 23,
  ADSTYPE_EMAIL = 24,
  ADSTYPE_NT_SECURITY_DESCRIPTOR = 25,
  ADSTYPE_UNKNOWN = 26,
  // The union has no member for this type or the next one; Fill passes both on as plain text
  // through a string member.
  ADSTYPE_DN_WITH_BINARY = 27,
  ADSTYPE_DN_WITH_STRING = 28
} ADSTYPEENUM;
typedef ADSTYPEENUM ADSTYPE;

// These five text types are one pointer type, so in the union they overlap and writing one sets
// them all. In values this layer returns, the text lies inside a larger block and must not be
// freed by itself.
typedef LPWSTR ADS_DN_STRING, *PADS_DN_STRING;
typedef LPWSTR ADS_CASE_EXACT_STRING, *PADS_CASE_EXACT_STRING;
typedef LPWSTR ADS_CASE_IGNORE_STRING, *PADS_CASE_IGNORE_STRING;
typedef LPWSTR ADS_PRINTABLE_STRING, *PADS_PRINTABLE_STRING;
typedef LPWSTR ADS_NUMERIC_STRING, *PADS_NUMERIC_STRING;
// Fill writes 1 for true here, unlike VARIANT_BOOL, whose true is -1.
typedef DWORD ADS_BOOLEAN, *PADS_BOOLEAN;
typedef DWORD ADS_INTEGER, *PADS_INTEGER;
// Holds UTC: BlockBuilder::ParseTime applies a zone offset before the fields are handed on.
typedef SYSTEMTIME ADS_UTC_TIME, *PADS_UTC_TIME;
typedef LARGE_INTEGER ADS_LARGE_INTEGER, *PADS_LARGE_INTEGER;

// dwLength counts bytes and no terminator follows them. In returned values lpValue points into the
// block that also holds the ADSVALUE.
typedef struct {
  DWORD dwLength;
  LPBYTE lpValue;
} ADS_OCTET_STRING, *PADS_OCTET_STRING;

// Must keep the same layout as ADS_OCTET_STRING, because Fill writes provider-specific values
// through the OctetString member and readers may use ProviderSpecific.
typedef struct {
  DWORD dwLength;
  LPBYTE lpValue;
} ADS_PROV_SPECIFIC, *PADS_PROV_SPECIFIC;

// A tagged union: read dwType first, then the matching member. Pointers in it are borrowed from
// the enclosing block and die with it.
typedef struct _adsvalue {
  ADSTYPE dwType;
  union {
    ADS_DN_STRING DNString;
    ADS_CASE_EXACT_STRING CaseExactString;
    ADS_CASE_IGNORE_STRING CaseIgnoreString;
    ADS_PRINTABLE_STRING PrintableString;
    ADS_NUMERIC_STRING NumericString;
    ADS_BOOLEAN Boolean;
    ADS_INTEGER Integer;
    ADS_OCTET_STRING OctetString;
    ADS_UTC_TIME UTCTime;
    ADS_LARGE_INTEGER LargeInteger;
    ADS_PROV_SPECIFIC ProviderSpecific;
    LPWSTR ClassName;
  };
} ADSVALUE, *PADSVALUE, *LPADSVALUE;

// ---------------------------------------------------------------- searching
typedef void* ADS_SEARCH_HANDLE;
// The handle is opaque to callers. ExecuteSearch creates it and CloseSearchHandle must release it,
// since it owns all rows of the result.
typedef ADS_SEARCH_HANDLE* PADS_SEARCH_HANDLE;

typedef enum {
  // DirObject::SetSearchPreference acts on scope, size limit and time limit, accepts page size,
  // result caching and referral chasing without effect, and marks the others
  // ADS_STATUS_INVALID_SEARCHPREF.
  ADS_SEARCHPREF_ASYNCHRONOUS = 0,
  ADS_SEARCHPREF_DEREF_ALIASES = 1,
  ADS_SEARCHPREF_SIZE_LIMIT = 2,
  ADS_SEARCHPREF_TIME_LIMIT = 3,
  ADS_SEARCHPREF_ATTRIBTYPES_ONLY = 4,
  ADS_SEARCHPREF_SEARCH_SCOPE = 5,
  ADS_SEARCHPREF_TIMEOUT = 6,
  ADS_SEARCHPREF_PAGESIZE = 7,
  ADS_SEARCHPREF_PAGED_TIME_LIMIT = 8,
  ADS_SEARCHPREF_CHASE_REFERRALS = 9,
  ADS_SEARCHPREF_SORT_ON = 10,
  ADS_SEARCHPREF_CACHE_RESULTS = 11
} ADS_SEARCHPREF_ENUM;

// The numbers equal LDAP's own scope values (base 0, one level 1, subtree 2), which lets
// SetSearchPreference cast the value straight into the LDAP call.
typedef enum { ADS_SCOPE_BASE = 0, ADS_SCOPE_ONELEVEL = 1, ADS_SCOPE_SUBTREE = 2 } ADS_SCOPEENUM;

typedef enum {
  // Written back into each preference entry, so a caller can find which entry was refused.
  ADS_STATUS_S_OK = 0,
  ADS_STATUS_INVALID_SEARCHPREF = 1,
  ADS_STATUS_INVALID_SEARCHPREFVALUE = 2
} ADS_STATUSENUM;

// The first two fields go in and dwStatus comes out, so the array passed to SetSearchPreference
// must be writable.
typedef struct ads_searchpref_info {
  ADS_SEARCHPREF_ENUM dwSearchPref;
  ADSVALUE vValue;
  ADS_STATUSENUM dwStatus;
} ADS_SEARCHPREF_INFO, *PADS_SEARCHPREF_INFO;

// Filled by GetColumn. pszAttrName and pADsValues point into the block kept in hReserved, so the
// column must go back through FreeColumn and its pointers must not be used afterwards.
typedef struct ads_search_column {
  LPWSTR pszAttrName;
  ADSTYPE dwADsType;
  PADSVALUE pADsValues;
  DWORD dwNumValues;
  HANDLE hReserved;
} ADS_SEARCH_COLUMN, *PADS_SEARCH_COLUMN;

// One attribute with its values. dwControlCode names a change to make and stays zero in records
// that GetObjectAttributes returns.
typedef struct _ads_attr_info {
  LPWSTR pszAttrName;
  DWORD dwControlCode;
  ADSTYPE dwADsType;
  PADSVALUE pADsValues;
  DWORD dwNumValues;
} ADS_ATTR_INFO, *PADS_ATTR_INFO;

typedef struct _ads_object_info {
  LPWSTR pszRDN;
  LPWSTR pszObjectDN;
  LPWSTR pszParentDN;
  LPWSTR pszSchemaDN;
  LPWSTR pszClassName;
} ADS_OBJECT_INFO, *PADS_OBJECT_INFO;

// ---------------------------------------------------------------- authentication flags
typedef enum {
  ADS_SECURE_AUTHENTICATION = 0x1,
  ADS_USE_ENCRYPTION = 0x2,
  // The same bit as ADS_USE_ENCRYPTION, so a test for either one matches both.
  ADS_USE_SSL = 0x2,
  ADS_READONLY_SERVER = 0x4,
  ADS_PROMPT_CREDENTIALS = 0x8,
  ADS_NO_AUTHENTICATION = 0x10,
  ADS_FAST_BIND = 0x20,
  ADS_USE_SIGNING = 0x40,
  ADS_USE_SEALING = 0x80,
  ADS_USE_DELEGATION = 0x100,
  ADS_SERVER_BIND = 0x200
} ADS_AUTHENTICATION_ENUM;

// ---------------------------------------------------------------- interface ids
PW_DEFINE_GUID(IID_IADs, 0xFD8256D0, 0xFD15, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53);
// These ids are compared by value in QueryInterface; a changed byte would make existing callers
// get E_NOINTERFACE.
PW_DEFINE_GUID(IID_IADsContainer, 0x001677D0, 0xFD16, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53);
PW_DEFINE_GUID(IID_IDirectorySearch, 0x109BA8EC, 0x92F0, 0x11D0, 0xA7, 0x90, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xA8);
PW_DEFINE_GUID(IID_IDirectoryObject, 0xE798DE2C, 0x22E4, 0x11D0, 0x84, 0xFE, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x03);
PW_DEFINE_GUID(IID_IADsADSystemInfo, 0x5BB11929, 0xAFD1, 0x11D2, 0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E);
PW_DEFINE_GUID(CLSID_ADSystemInfo, 0x50B6327F, 0xAFD1, 0x11D2, 0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E);
#ifndef PW_IENUMVARIANT_DEFINED
#define PW_IENUMVARIANT_DEFINED
// The guard lets another header define the same enumerator; whichever is included first supplies
// it.
PW_DEFINE_OLEGUID(IID_IEnumVARIANT, 0x00020404, 0, 0);
// The enumerator of automation collections.
struct IEnumVARIANT : public IUnknown {
  // Returns S_OK only when celt items were delivered; with fewer it gives S_FALSE and pCeltFetched
  // tells how many entries of rgVar are filled.
  STDMETHOD(Next)(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) PURE;
  STDMETHOD(Skip)(ULONG celt) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumVARIANT** ppEnum) PURE;
};
#endif

// ---------------------------------------------------------------- interfaces
struct IADs : public IDispatch {
  // The order of the methods fixes the vtable layout that compiled callers rely on, here and in
  // the interfaces below.
  STDMETHOD(get_Name)(BSTR* retval) PURE;
  STDMETHOD(get_Class)(BSTR* retval) PURE;
  STDMETHOD(get_GUID)(BSTR* retval) PURE;
  STDMETHOD(get_ADsPath)(BSTR* retval) PURE;
  STDMETHOD(get_Parent)(BSTR* retval) PURE;
  STDMETHOD(get_Schema)(BSTR* retval) PURE;
  STDMETHOD(GetInfo)() PURE;
  STDMETHOD(SetInfo)() PURE;
  // A single value comes as its variant; several as a variant array.
  STDMETHOD(Get)(BSTR bstrName, VARIANT* pvProp) PURE;
  STDMETHOD(Put)(BSTR bstrName, VARIANT vProp) PURE;
  STDMETHOD(GetEx)(BSTR bstrName, VARIANT* pvProp) PURE;
  STDMETHOD(PutEx)(LONG lnControlCode, BSTR bstrName, VARIANT vProp) PURE;
  STDMETHOD(GetInfoEx)(VARIANT vProperties, LONG lnReserved) PURE;
};
typedef IADs* LPADS;

struct IADsContainer : public IDispatch {
  STDMETHOD(get_Count)(LONG* retval) PURE;
  // Hands back a bare IUnknown; ADsBuildEnumerator turns it into an IEnumVARIANT.
  STDMETHOD(get__NewEnum)(IUnknown** retval) PURE;
  STDMETHOD(get_Filter)(VARIANT* pVar) PURE;
  STDMETHOD(put_Filter)(VARIANT Var) PURE;
  STDMETHOD(get_Hints)(VARIANT* pvFilter) PURE;
  STDMETHOD(put_Hints)(VARIANT vHints) PURE;
  STDMETHOD(GetObject)(BSTR ClassName, BSTR RelativeName, IDispatch** ppObject) PURE;
  STDMETHOD(Create)(BSTR ClassName, BSTR RelativeName, IDispatch** ppObject) PURE;
  STDMETHOD(Delete)(BSTR bstrClassName, BSTR bstrRelativeName) PURE;
  STDMETHOD(CopyHere)(BSTR SourceName, BSTR NewName, IDispatch** ppObject) PURE;
  STDMETHOD(MoveHere)(BSTR SourceName, BSTR NewName, IDispatch** ppObject) PURE;
};
typedef IADsContainer* LPADSCONTAINER;

struct IDirectorySearch : public IUnknown {
  // Call before ExecuteSearch: the preferences are kept on the object and read when a search
  // starts.
  STDMETHOD(SetSearchPreference)(PADS_SEARCHPREF_INFO pSearchPrefs, DWORD dwNumPrefs) PURE;
  STDMETHOD(ExecuteSearch)(LPWSTR pszSearchFilter, LPWSTR* pAttributeNames, DWORD dwNumberAttributes,
                           PADS_SEARCH_HANDLE phSearchResult) PURE;
  STDMETHOD(AbandonSearch)(ADS_SEARCH_HANDLE phSearchResult) PURE;
  STDMETHOD(GetFirstRow)(ADS_SEARCH_HANDLE hSearchResult) PURE;
  // Also works as the first call after ExecuteSearch, when it enters the first row.
  STDMETHOD(GetNextRow)(ADS_SEARCH_HANDLE hSearchResult) PURE;
  STDMETHOD(GetPreviousRow)(ADS_SEARCH_HANDLE hSearchResult) PURE;
  // Walks the column names of the current row. Each name is a separate allocation that the caller
  // frees with FreeADsMem.
  STDMETHOD(GetNextColumnName)(ADS_SEARCH_HANDLE hSearchHandle, LPWSTR* ppszColumnName) PURE;
  STDMETHOD(GetColumn)(ADS_SEARCH_HANDLE hSearchResult, LPWSTR szColumnName, PADS_SEARCH_COLUMN pSearchColumn) PURE;
  STDMETHOD(FreeColumn)(PADS_SEARCH_COLUMN pSearchColumn) PURE;
  STDMETHOD(CloseSearchHandle)(ADS_SEARCH_HANDLE hSearchResult) PURE;
};
typedef IDirectorySearch* LPDIRECTORYSEARCH;

struct IDirectoryObject : public IUnknown {
  STDMETHOD(GetObjectInformation)(PADS_OBJECT_INFO* ppObjInfo) PURE;
  // The array and everything it points to is one block for FreeADsMem.
  STDMETHOD(GetObjectAttributes)(LPWSTR* pAttributeNames, DWORD dwNumberAttributes, PADS_ATTR_INFO* ppAttributeEntries,
                                 DWORD* pdwNumAttributesReturned) PURE;
  STDMETHOD(SetObjectAttributes)(PADS_ATTR_INFO pAttributeEntries, DWORD dwNumAttributes,
                                 DWORD* pdwNumAttributesModified) PURE;
  STDMETHOD(CreateDSObject)(LPWSTR pszRDNName, PADS_ATTR_INFO pAttributeEntries, DWORD dwNumAttributes,
                            IDispatch** ppObject) PURE;
  STDMETHOD(DeleteDSObject)(LPWSTR pszRDNName) PURE;
};
typedef IDirectoryObject* LPDIRECTORYOBJECT;

struct IADsADSystemInfo : public IDispatch {
  STDMETHOD(get_UserName)(BSTR* retval) PURE;
  STDMETHOD(get_ComputerName)(BSTR* retval) PURE;
  STDMETHOD(get_SiteName)(BSTR* retval) PURE;
  STDMETHOD(get_DomainShortName)(BSTR* retval) PURE;
  STDMETHOD(get_DomainDNSName)(BSTR* retval) PURE;
  STDMETHOD(get_ForestDNSName)(BSTR* retval) PURE;
  STDMETHOD(get_PDCRoleOwner)(BSTR* retval) PURE;
  STDMETHOD(get_SchemaRoleOwner)(BSTR* retval) PURE;
  STDMETHOD(get_IsNativeMode)(VARIANT_BOOL* retval) PURE;
  STDMETHOD(GetAnyDCName)(BSTR* pszDCName) PURE;
  STDMETHOD(GetDCSiteName)(BSTR szServer, BSTR* pszSiteName) PURE;
  STDMETHOD(RefreshSchemaCache)() PURE;
  STDMETHOD(GetTrees)(VARIANT* pvTrees) PURE;
};
