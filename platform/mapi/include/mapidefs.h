// MAPI base definitions: property types and values, rows and row sets,
// address lists, restrictions, sort orders, notifications, and the object
// interfaces IMAPIProp, IMAPIContainer, IMAPIFolder, IMessage, IAttach,
// IMsgStore, IMAPITable, IMAPIAdviseSink, IMAPIProgress, IProfSect.
// Narrow text (PT_STRING8, LPSTR) is UTF-8; wide text is UTF-16 (char16_t).
#pragma once

#include "mapicode.h"
#include "mapiguid.h"
#include "unknwn.h"

#ifndef MAPI_DIM
// Trailing arrays are declared with this many elements and overallocated through the CbNew...
// macros. Those use offsetof, so their results do not depend on it, but sizeof of the structures
// does. Code sharing these types must therefore agree on the value.
#define MAPI_DIM 1
#endif

typedef char* LPTSTR;  // this build is narrow: TCHAR text is UTF-8
typedef char TCHAR;

// ---------------------------------------------------------------- ids
typedef struct _ENTRYID {
  BYTE abFlags[4];
  BYTE ab[MAPI_DIM];
} ENTRYID, *LPENTRYID;
// Here cb counts the bytes of ab alone, and the four flag bytes are added: 16 gives 20. Passing
// the size of a complete entry ID would count the flags twice.
#define CbNewENTRYID(cb) (offsetof(ENTRYID, ab) + (cb))
#define CbENTRYID(cb) (offsetof(ENTRYID, ab) + (cb))

// Made of bytes only, so it has no alignment or byte-order requirement and can sit at any offset
// inside an entry ID.
typedef struct _MAPIUID {
  BYTE ab[16];
} MAPIUID, *LPMAPIUID;
// Both arguments are pointers, and the result is true on equality, the reverse of what memcmp
// returns.
#define IsEqualMAPIUID(a, b) (std::memcmp((a), (b), sizeof(MAPIUID)) == 0)

// Object types (PR_OBJECT_TYPE and OpenEntry's out type).
#define MAPI_STORE 0x00000001u
// Object types are consecutive numbers, not bits. MAPI_FOLDER (3) contains the bits of MAPI_STORE
// and MAPI_ADDRBOOK, so compare with ==, not with &.
#define MAPI_ADDRBOOK 0x00000002u
#define MAPI_FOLDER 0x00000003u
#define MAPI_ABCONT 0x00000004u
#define MAPI_MESSAGE 0x00000005u
#define MAPI_MAILUSER 0x00000006u
#define MAPI_ATTACH 0x00000007u
#define MAPI_DISTLIST 0x00000008u
#define MAPI_PROFSECT 0x00000009u
#define MAPI_STATUS 0x0000000Au
#define MAPI_SESSION 0x0000000Bu
#define MAPI_FORMINFO 0x0000000Cu

// ---------------------------------------------------------------- common flags
#define MAPI_MODIFY 0x00000001u
// The request flag MAPI_MODIFY and this access bit share the value 1. One is passed when opening
// an object, the others of this group describe what the object permits.
#define MAPI_ACCESS_MODIFY 0x00000001u
#define MAPI_ACCESS_READ 0x00000002u
#define MAPI_ACCESS_DELETE 0x00000004u
#define MAPI_ACCESS_CREATE_HIERARCHY 0x00000008u
#define MAPI_ACCESS_CREATE_CONTENTS 0x00000010u
#define MAPI_ACCESS_CREATE_ASSOCIATED 0x00000020u
#define MAPI_UNICODE 0x80000000u
// Flag values are reused from method to method: 2 is also MAPI_NO_IDS, MAPI_NOREPLACE and
// SHOW_SOFT_DELETES. A flag has meaning only for the method it is passed to, so do not forward
// flags from one method to another unfiltered.
#define MAPI_CREATE 0x00000002u
// Lets an open call succeed before the object has been reached, so a failure such as a missing
// object may first appear on a later call.
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_BEST_ACCESS 0x00000010u
#define MAPI_ASSOCIATED 0x00000040u
#define MAPI_DIALOG 0x00000008u
#define MAPI_NO_STRINGS 0x00000001u
#define MAPI_NO_IDS 0x00000002u
#define MAPI_MOVE 0x00000001u
#define MAPI_NOREPLACE 0x00000002u
#define MAPI_DECLINE_OK 0x00000004u
#define SHOW_SOFT_DELETES 0x00000002u

// SaveChanges
#define KEEP_OPEN_READONLY 0x00000001u
// With neither KEEP_OPEN flag, the caller should expect to do nothing but release the object after
// SaveChanges.
#define KEEP_OPEN_READWRITE 0x00000002u
#define FORCE_SAVE 0x00000004u

// ---------------------------------------------------------------- property tags
#define PROP_TYPE_MASK 0x0000FFFFu
// A tag holds the property id in the high 16 bits and the type in the low 16. For 0x0037001F the
// type is 0x001F (PT_UNICODE) and PROP_ID gives 0x0037.
#define PROP_TYPE(ulPropTag) (((ULONG)(ulPropTag)) & PROP_TYPE_MASK)
#define PROP_ID(ulPropTag) (((ULONG)(ulPropTag)) >> 16)
// The type comes first and the id second; swapped arguments still compile. PROP_TAG(PT_LONG,
// 0x8001) is 0x80010003. Neither part is masked, so a type wider than 16 bits would spill into the
// id.
#define PROP_TAG(ulPropType, ulPropID) ((((ULONG)(ulPropID)) << 16) | ((ULONG)(ulPropType)))
// Keeps the id and replaces the whole type, including any MV_FLAG: 0x0037001F changed to
// PT_STRING8 becomes 0x0037001E.
#define CHANGE_PROP_TYPE(ulPropTag, ulPropType) ((((ULONG)(ulPropTag)) & 0xFFFF0000u) | (ULONG)(ulPropType))
#define PROP_ID_NULL 0
#define PROP_ID_INVALID 0xFFFF
#define PROP_ID_SECURE_MIN 0x67F0
#define PROP_ID_SECURE_MAX 0x67FF
// Added to a base type to mean an array of it: PT_MV_LONG is 0x1003. Masking this bit off gives
// back the element type.
#define MV_FLAG 0x1000
// Used together with MV_FLAG in table columns to ask for a separate row for each value of a
// multi-valued property.
#define MV_INSTANCE 0x2000

// As a requested type it leaves the choice to the object, and the returned tag carries the real
// one. The ULONG cast in these constants makes them unusable in #if expressions.
#define PT_UNSPECIFIED ((ULONG)0)
#define PT_NULL ((ULONG)1)
#define PT_I2 ((ULONG)2)
#define PT_LONG ((ULONG)3)
#define PT_R4 ((ULONG)4)
#define PT_DOUBLE ((ULONG)5)
#define PT_CURRENCY ((ULONG)6)
#define PT_APPTIME ((ULONG)7)
// Marks a property that could not be returned: the tag keeps its id but has this type, and
// Value.err holds the reason. Check for it before reading another union member.
#define PT_ERROR ((ULONG)10)
#define PT_BOOLEAN ((ULONG)11)
// An object property has no usable value in SPropValue; its content is reached through
// OpenProperty.
#define PT_OBJECT ((ULONG)13)
#define PT_I8 ((ULONG)20)
#define PT_STRING8 ((ULONG)30)
#define PT_UNICODE ((ULONG)31)
#define PT_SYSTIME ((ULONG)64)
#define PT_CLSID ((ULONG)72)
#define PT_BINARY ((ULONG)258)
// The names from here to PT_R8 and PT_LONGLONG are aliases with identical values, so a switch
// cannot have a case for both an alias and its base name.
#define PT_SHORT PT_I2
#define PT_I4 PT_LONG
#define PT_FLOAT PT_R4
#define PT_R8 PT_DOUBLE
#define PT_LONGLONG PT_I8
// Must stay in step with LPTSTR: both are narrow here, so a PT_TSTRING value is read through
// lpszA.
#define PT_TSTRING PT_STRING8

#define PT_MV_I2 (MV_FLAG | PT_I2)
#define PT_MV_LONG (MV_FLAG | PT_LONG)
#define PT_MV_R4 (MV_FLAG | PT_R4)
#define PT_MV_DOUBLE (MV_FLAG | PT_DOUBLE)
#define PT_MV_CURRENCY (MV_FLAG | PT_CURRENCY)
#define PT_MV_APPTIME (MV_FLAG | PT_APPTIME)
#define PT_MV_SYSTIME (MV_FLAG | PT_SYSTIME)
#define PT_MV_STRING8 (MV_FLAG | PT_STRING8)
#define PT_MV_BINARY (MV_FLAG | PT_BINARY)
#define PT_MV_UNICODE (MV_FLAG | PT_UNICODE)
#define PT_MV_CLSID (MV_FLAG | PT_CLSID)
#define PT_MV_I8 (MV_FLAG | PT_I8)
#define PT_MV_TSTRING PT_MV_STRING8

// ---------------------------------------------------------------- property values
typedef struct _SBinary {
  // Length in bytes. The data may contain zeros and need not be terminated, so string functions
  // must not be used on it.
  ULONG cb;
  LPBYTE lpb;
} SBinary, *LPSBinary;

// The currency union is shared with the automation headers: whichever comes first defines it.
#ifndef PW_TAGCY_DEFINED
#define PW_TAGCY_DEFINED
// Lo comes before Hi so that on a little-endian machine the two halves overlay int64 correctly: Lo
// = 1 and Hi = 1 read as 0x100000001.
union tagCY {
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  // The amount scaled by 10,000, so 12.34 is stored as 123400.
  LONGLONG int64;
};
#endif
typedef union tagCY CURRENCY;

// The multi-valued arrays share one shape: cValues counts elements, not bytes, and the pointer
// leads to storage outside the structure.
typedef struct _SShortArray { ULONG cValues; SHORT* lpi; } SShortArray;
typedef struct _SLongArray { ULONG cValues; LONG* lpl; } SLongArray;
typedef struct _SRealArray { ULONG cValues; float* lpflt; } SRealArray;
typedef struct _SDoubleArray { ULONG cValues; double* lpdbl; } SDoubleArray;
typedef struct _SCurrencyArray { ULONG cValues; CURRENCY* lpcur; } SCurrencyArray;
typedef struct _SAppTimeArray { ULONG cValues; double* lpat; } SAppTimeArray;
typedef struct _SDateTimeArray { ULONG cValues; FILETIME* lpft; } SDateTimeArray;
// Two levels of storage: each element has its own length and data pointer, so a deep copy must
// copy every element's bytes as well as the element array.
typedef struct _SBinaryArray { ULONG cValues; SBinary* lpbin; } SBinaryArray;
typedef struct _SLPSTRArray { ULONG cValues; LPSTR* lppszA; } SLPSTRArray;
typedef struct _SWStringArray { ULONG cValues; LPWSTR* lppszW; } SWStringArray;
typedef struct _SGuidArray { ULONG cValues; GUID* lpguid; } SGuidArray;
typedef struct _SLargeIntegerArray { ULONG cValues; LARGE_INTEGER* lpli; } SLargeIntegerArray;

// A list of entry IDs: each element's cb and lpb describe one complete entry ID, flag bytes
// included.
typedef SBinaryArray ENTRYLIST, *LPENTRYLIST;

// The union does not record which member is in use. PROP_TYPE of the tag beside it decides that,
// and reading a member of another type reinterprets the bytes.
typedef union _PV {
  SHORT i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  // Setting b leaves the rest of the union unchanged, so reading l or ul instead could pick up
  // stale upper bytes.
  unsigned short b;  // PT_BOOLEAN: 16 bits
  CURRENCY cur;
  // Days since 30 December 1899, with the time of day as the fraction: 2.25 is 1 January 1900,
  // 06:00.
  double at;
  // Counts 100-nanosecond units since the start of 1601 in UTC, so one second is 10,000,000 units.
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LPWSTR lpszW;
  // The GUID itself lies outside the union; copying a PT_CLSID value means copying 16 bytes as
  // well as the pointer.
  LPGUID lpguid;
  LARGE_INTEGER li;
  SShortArray MVi;
  SLongArray MVl;
  SRealArray MVflt;
  SDoubleArray MVdbl;
  SCurrencyArray MVcur;
  SAppTimeArray MVat;
  SDateTimeArray MVft;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SGuidArray MVguid;
  SLargeIntegerArray MVli;
  SCODE err;
  LONG x;
} __UPV;

// Assigning one SPropValue to another is a shallow copy: strings, binaries, GUIDs and arrays
// remain shared with the source. A copy that must outlive the source needs its own storage for
// them.
typedef struct _SPropValue {
  ULONG ulPropTag;
  // Fills the four bytes after the tag so that the union starts at offset 8, suitably aligned for
  // doubles, 64-bit integers and pointers.
  ULONG dwAlignPad;
  union _PV Value;
} SPropValue, *LPSPropValue;

typedef struct _SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[MAPI_DIM];
} SPropTagArray, *LPSPropTagArray;
// Bytes to allocate for the given number of tags: three tags need 4 + 3 * 4 = 16. The macro
// allocates nothing and does not set cValues.
#define CbNewSPropTagArray(_ctag) (offsetof(SPropTagArray, aulPropTag) + (_ctag) * sizeof(ULONG))
// Takes an existing array and reads its cValues, so the count must be set before this is used, for
// example when duplicating the array.
#define CbSPropTagArray(_lparray) (offsetof(SPropTagArray, aulPropTag) + (UINT)((_lparray)->cValues) * sizeof(ULONG))
// Declares a variable with room for _ctag tags and the same layout as SPropTagArray. It is a
// distinct type, so its address must be cast to LPSPropTagArray, and cValues still has to be
// initialised.
#define SizedSPropTagArray(_ctag, _name) \
  struct _SPropTagArray_##_name {        \
    ULONG cValues;                       \
    ULONG aulPropTag[_ctag];             \
  } _name

typedef struct _SPropProblem {
  // Zero-based position in the array the caller passed in, which tells apart two entries with the
  // same tag.
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
} SPropProblem, *LPSPropProblem;

typedef struct _SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[MAPI_DIM];
} SPropProblemArray, *LPSPropProblemArray;
#define CbNewSPropProblemArray(_cprob) (offsetof(SPropProblemArray, aProblem) + (_cprob) * sizeof(SPropProblem))

// ---------------------------------------------------------------- rows
typedef struct _SRow {
  // Gives SRow the same layout as ADRENTRY, whose first field is also a ULONG. Row sets and
  // address lists can thus be cast to each other, so the two structures must change together.
  ULONG ulAdrEntryPad;
  ULONG cValues;
  // By MAPI convention each row's properties are a separate allocation. Freeing a row set means
  // freeing each lpProps first and then the set itself.
  LPSPropValue lpProps;
} SRow, *LPSRow;

typedef struct _SRowSet {
  ULONG cRows;
  SRow aRow[MAPI_DIM];
} SRowSet, *LPSRowSet;
// offsetof also counts the padding before aRow. With 8-byte pointers the array starts at offset 8
// and a row takes 16 bytes, so three rows need 56; adding sizeof(ULONG) instead would be 4 bytes
// short.
#define CbNewSRowSet(_crow) (offsetof(SRowSet, aRow) + (_crow) * sizeof(SRow))

typedef struct _ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  // Allocated separately from the list, so one entry's properties can be replaced without
  // rebuilding the others.
  LPSPropValue rgPropVals;
} ADRENTRY, *LPADRENTRY;

typedef struct _ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[MAPI_DIM];
} ADRLIST, *LPADRLIST;
#define CbNewADRLIST(_centries) (offsetof(ADRLIST, aEntries) + (_centries) * sizeof(ADRENTRY))

// ---------------------------------------------------------------- named properties
#define MNID_ID 0
#define MNID_STRING 1
typedef struct _MAPINAMEID {
  // The property set is part of the name: the same lID or string under two different GUIDs names
  // two different properties.
  LPGUID lpguid;
  // MNID_ID selects lID and MNID_STRING selects lpwstrName. Testing it first matters, since a
  // number read as a pointer would be dereferenced.
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
} MAPINAMEID, *LPMAPINAMEID;

// ---------------------------------------------------------------- errors
typedef struct _MAPIERROR {
  ULONG ulVersion;
  // Wide text behind a narrow pointer type when GetLastError was called with MAPI_UNICODE; the
  // same holds for lpszComponent.
  LPTSTR lpszError;
  LPTSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
} MAPIERROR, *LPMAPIERROR;
#define MAPI_ERROR_VERSION 0x00000000u

// ---------------------------------------------------------------- restrictions
#define RES_AND 0x00000000u
#define RES_OR 0x00000001u
#define RES_NOT 0x00000002u
#define RES_CONTENT 0x00000003u
#define RES_PROPERTY 0x00000004u
#define RES_COMPAREPROPS 0x00000005u
#define RES_BITMASK 0x00000006u
#define RES_SIZE 0x00000007u
#define RES_EXIST 0x00000008u
#define RES_SUBRESTRICTION 0x00000009u
#define RES_COMMENT 0x0000000Au

#define FL_FULLSTRING 0x00000000u
// The low half of a fuzzy level holds one match mode and the high half holds combinable options:
// 0x00010002 is a prefix match ignoring case. FL_FULLSTRING is zero, so it must be tested by
// comparing the low half, not with &.
#define FL_SUBSTRING 0x00000001u
#define FL_PREFIX 0x00000002u
#define FL_IGNORECASE 0x00010000u
#define FL_IGNORENONSPACE 0x00020000u
#define FL_LOOSE 0x00040000u

// The property stands on the left of the operator: RELOP_LT matches when the property's value is
// less than the given one.
#define RELOP_LT 0u
#define RELOP_LE 1u
#define RELOP_GT 2u
#define RELOP_GE 3u
#define RELOP_EQ 4u
#define RELOP_NE 5u
#define RELOP_RE 6u

#define BMR_EQZ 0u
#define BMR_NEZ 1u

// Declared ahead because the node types below point to child restrictions while SRestriction
// itself contains those node types by value.
struct _SRestriction;
typedef struct _SRestriction* LPSRestriction;

// lpRes points to cRes restrictions stored one after another, not to an array of pointers.
typedef struct _SAndRestriction { ULONG cRes; LPSRestriction lpRes; } SAndRestriction;
typedef struct _SOrRestriction { ULONG cRes; LPSRestriction lpRes; } SOrRestriction;
typedef struct _SNotRestriction { ULONG ulReserved; LPSRestriction lpRes; } SNotRestriction;
// The tag appears twice, here and inside lpProp; setting one does not set the other.
typedef struct _SContentRestriction { ULONG ulFuzzyLevel; ULONG ulPropTag; LPSPropValue lpProp; } SContentRestriction;
// Tests the property ANDed with ulMask against zero. For value 0x11 and mask 0x10 the result is
// 0x10, so BMR_NEZ matches and BMR_EQZ does not.
typedef struct _SBitMaskRestriction { ULONG relBMR; ULONG ulPropTag; ULONG ulMask; } SBitMaskRestriction;
typedef struct _SPropertyRestriction { ULONG relop; ULONG ulPropTag; LPSPropValue lpProp; } SPropertyRestriction;
// ulPropTag1 is the left operand: RELOP_GT matches when the first property is greater than the
// second.
typedef struct _SComparePropsRestriction { ULONG relop; ULONG ulPropTag1; ULONG ulPropTag2; } SComparePropsRestriction;
typedef struct _SSizeRestriction { ULONG relop; ULONG ulPropTag; ULONG cb; } SSizeRestriction;
// The leading reserved field keeps ulPropTag in second place, as in the content, property, bitmask
// and size restrictions. A positional initialiser must supply it.
typedef struct _SExistRestriction { ULONG ulReserved1; ULONG ulPropTag; ULONG ulReserved2; } SExistRestriction;
// ulSubObject names a message's recipient or attachment table, and lpRes is applied to the rows of
// that table rather than to the message.
typedef struct _SSubRestriction { ULONG ulSubObject; LPSRestriction lpRes; } SSubRestriction;
// Carries extra properties alongside lpRes without affecting the match; cValues counts the entries
// of lpProp.
typedef struct _SCommentRestriction { ULONG cValues; LPSRestriction lpRes; LPSPropValue lpProp; } SCommentRestriction;

typedef struct _SRestriction {
  // Selects the member of res. AND, OR, NOT, SUBRESTRICTION and COMMENT nodes have children, so
  // code that copies or evaluates a restriction must recurse into those.
  ULONG rt;
  union {
    // As the first member it is the one a plain brace initialiser fills; other kinds are best set
    // by assignment to their own member.
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
  } res;
} SRestriction;

// ---------------------------------------------------------------- sort orders
#define TABLE_SORT_ASCEND 0x00000000u
#define TABLE_SORT_DESCEND 0x00000001u
#define TABLE_SORT_COMBINE 0x00000002u

typedef struct _SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
} SSortOrder, *LPSSortOrder;

typedef struct _SSortOrderSet {
  ULONG cSorts;
  // The first cCategories sort keys form groups, and cExpanded of those levels start open, so
  // cExpanded <= cCategories <= cSorts. With 3, 2 and 1, two keys group, the top level is open,
  // and the third key orders the rows within groups.
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[MAPI_DIM];
} SSortOrderSet, *LPSSortOrderSet;
#define CbNewSSortOrderSet(_csort) (offsetof(SSortOrderSet, aSort) + (_csort) * sizeof(SSortOrder))

// ---------------------------------------------------------------- notifications
#define fnevCriticalError 0x00000001u
// Event types are single bits so that an Advise mask can combine them: created and deleted
// together are 0x0C.
#define fnevNewMail 0x00000002u
#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u
#define fnevObjectCopied 0x00000040u
#define fnevSearchComplete 0x00000080u
#define fnevTableModified 0x00000100u
#define fnevStatusObjectModified 0x00000200u
#define fnevReservedForMapi 0x40000000u
#define fnevExtended 0x80000000u

// Unlike the fnev values these are consecutive numbers, carried in ulTableEvent; compare them for
// equality.
#define TABLE_CHANGED 1
#define TABLE_ERROR 2
#define TABLE_ROW_ADDED 3
#define TABLE_ROW_DELETED 4
#define TABLE_ROW_MODIFIED 5
#define TABLE_SORT_DONE 6
#define TABLE_RESTRICT_DONE 7
#define TABLE_SETCOL_DONE 8
#define TABLE_RELOAD 9

typedef struct _ERROR_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  SCODE scode;
  ULONG ulFlags;
  LPMAPIERROR lpMAPIError;
} ERROR_NOTIFICATION;

typedef struct _NEWMAIL_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG ulFlags;
  // Narrow or wide depending on MAPI_UNICODE in ulFlags, so check the flag before reading the
  // text.
  LPTSTR lpszMessageClass;
  ULONG ulMessageFlags;
} NEWMAIL_NOTIFICATION;

typedef struct _OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  // The old IDs describe the source of a move or copy, while the fields above describe the
  // resulting object.
  ULONG cbOldID;
  LPENTRYID lpOldID;
  ULONG cbOldParentID;
  LPENTRYID lpOldParentID;
  LPSPropTagArray lpPropTagArray;
} OBJECT_NOTIFICATION;

typedef struct _TABLE_NOTIFICATION {
  ULONG ulTableEvent;
  HRESULT hResult;
  SPropValue propIndex;
  // Identifies the row preceding the affected one, so that a view can place it; a PR_NULL tag here
  // means that the row is now first.
  SPropValue propPrior;
  SRow row;
  ULONG ulPad;
} TABLE_NOTIFICATION;

typedef struct _EXTENDED_NOTIFICATION {
  ULONG ulEvent;
  ULONG cb;
  LPBYTE pbEventParameters;
} EXTENDED_NOTIFICATION;

typedef struct _STATUS_OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cValues;
  LPSPropValue lpPropVals;
} STATUS_OBJECT_NOTIFICATION;

typedef struct _NOTIFICATION {
  // Selects the member of info. The object events from created to copied, and search completion,
  // use obj; fnevTableModified uses tab.
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    ERROR_NOTIFICATION err;
    NEWMAIL_NOTIFICATION newmail;
    OBJECT_NOTIFICATION obj;
    TABLE_NOTIFICATION tab;
    EXTENDED_NOTIFICATION ext;
    STATUS_OBJECT_NOTIFICATION statobj;
  } info;
} NOTIFICATION, *LPNOTIFICATION;

// The callback that HrAllocAdviseSink wraps into an advise sink.
typedef LONG(STDAPICALLTYPE NOTIFCALLBACK)(LPVOID lpvContext, ULONG cNotification, LPNOTIFICATION lpNotifications);
// The notifications belong to the caller of the callback; copy whatever is needed after it
// returns.
typedef NOTIFCALLBACK* LPNOTIFCALLBACK;

// ---------------------------------------------------------------- interfaces
struct IMAPIProp;
// Declared before the definitions because the interfaces refer to each other, as when
// IMAPIFolder::CreateMessage returns an IMessage.
struct IMAPIContainer;
struct IMAPIFolder;
struct IMessage;
struct IAttach;
struct IMsgStore;
struct IMAPITable;
struct IMAPIAdviseSink;
struct IMAPIProgress;
struct IProfSect;
typedef IMAPIProp* LPMAPIPROP;
typedef IMAPIContainer* LPMAPICONTAINER;
typedef IMAPIFolder* LPMAPIFOLDER;
typedef IMessage* LPMESSAGE;
typedef IAttach* LPATTACH;
typedef IMsgStore* LPMDB;
typedef IMAPITable* LPMAPITABLE;
typedef IMAPIAdviseSink* LPMAPIADVISESINK;
typedef IMAPIProgress* LPMAPIPROGRESS;
typedef IProfSect* LPPROFSECT;

struct IMAPIAdviseSink : public IUnknown {
  STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) PURE;
};

#define MAPI_TOP_LEVEL 0x00000001u
struct IMAPIProgress : public IUnknown {
  STDMETHOD(Progress)(ULONG ulValue, ULONG ulCount, ULONG ulTotal) PURE;
  STDMETHOD(GetFlags)(ULONG* lpulFlags) PURE;
  STDMETHOD(GetMax)(ULONG* lpulMax) PURE;
  STDMETHOD(GetMin)(ULONG* lpulMin) PURE;
  STDMETHOD(SetLimits)(ULONG* lpulMin, ULONG* lpulMax, ULONG* lpulFlags) PURE;
};

// The declaration order of these virtual methods fixes their table slots, here and in the derived
// interfaces. Inserting or reordering one breaks callers and implementations not rebuilt with it.
struct IMAPIProp : public IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(SaveChanges)(ULONG ulFlags) PURE;
  // Results follow the order of the requested tags, with failed ones marked PT_ERROR, so entry i
  // answers tag i. A null tag array asks for all properties.
  STDMETHOD(GetProps)(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppPropArray) PURE;
  STDMETHOD(GetPropList)(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) PURE;
  STDMETHOD(OpenProperty)(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                          LPUNKNOWN* lppUnk) PURE;
  // Success covers the call as a whole; individual properties may still have been refused, which
  // is visible in lppProblems.
  STDMETHOD(SetProps)(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) PURE;
  STDMETHOD(DeleteProps)(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) PURE;
  // lpDestObj is untyped, so lpInterface must truly describe it; the compiler cannot catch a
  // mismatch. PwCopyTo has no parameters for ulUIParam and lpProgress, so neither is passed on
  // when forwarding there.
  STDMETHOD(CopyTo)(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                    LPSPropProblemArray* lppProblems) PURE;
  STDMETHOD(CopyProps)(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                       LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) PURE;
  STDMETHOD(GetNamesFromIDs)(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                             ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) PURE;
  // Returned tags match the names by position and carry no property type, so apply
  // CHANGE_PROP_TYPE before using them. Without MAPI_CREATE an unknown name yields a PT_ERROR
  // entry.
  STDMETHOD(GetIDsFromNames)(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                             LPSPropTagArray* lppPropTags) PURE;
};

struct IProfSect : public IMAPIProp {};

// IMAPITable
typedef ULONG_PTR BOOKMARK;
// The values 0 to 2 are predefined positions, so bookmarks from CreateBookmark must not use them.
#define BOOKMARK_BEGINNING ((BOOKMARK)0)
#define BOOKMARK_CURRENT ((BOOKMARK)1)
#define BOOKMARK_END ((BOOKMARK)2)
#define TBL_ALL_COLUMNS 0x00000001u
#define TBL_ASYNC 0x00000001u
#define TBL_BATCH 0x00000002u
#define TBL_NOWAIT 0x00000001u
#define TBL_NOADVANCE 0x00000001u
#define DIR_BACKWARD 0x00000001u
#define TBLSTAT_COMPLETE 0u
#define TBLTYPE_SNAPSHOT 0u
#define TBLTYPE_KEYSET 1u
#define TBLTYPE_DYNAMIC 2u
#define TBL_LEAF_ROW 1u

struct IMAPITable : public IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  // The connection number stored here is what Unadvise needs to end the registration.
  STDMETHOD(Advise)(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) PURE;
  STDMETHOD(Unadvise)(ULONG_PTR ulConnection) PURE;
  STDMETHOD(GetStatus)(ULONG* lpulTableStatus, ULONG* lpulTableType) PURE;
  // Fixes the order of the properties in each returned row, so column i is found at lpProps[i].
  STDMETHOD(SetColumns)(LPSPropTagArray lpPropTagArray, ULONG ulFlags) PURE;
  STDMETHOD(QueryColumns)(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) PURE;
  STDMETHOD(GetRowCount)(ULONG ulFlags, ULONG* lpulCount) PURE;
  STDMETHOD(SeekRow)(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) PURE;
  // Positions by fraction: 1 of 2 in a table of 200 rows lands at about row 100.
  STDMETHOD(SeekRowApprox)(ULONG ulNumerator, ULONG ulDenominator) PURE;
  STDMETHOD(QueryPosition)(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) PURE;
  STDMETHOD(FindRow)(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) PURE;
  // Replaces the earlier restriction rather than adding to it; null removes it.
  STDMETHOD(Restrict)(LPSRestriction lpRestriction, ULONG ulFlags) PURE;
  STDMETHOD(CreateBookmark)(BOOKMARK* lpbkPosition) PURE;
  STDMETHOD(FreeBookmark)(BOOKMARK bkPosition) PURE;
  STDMETHOD(SortTable)(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) PURE;
  STDMETHOD(QuerySortOrder)(LPSSortOrderSet* lppSortCriteria) PURE;
  // Reads from the cursor and moves it unless TBL_NOADVANCE is set; a negative count reads
  // backwards. Success with cRows 0 marks the end, and fewer rows than requested does not.
  STDMETHOD(QueryRows)(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) PURE;
  STDMETHOD(Abort)() PURE;
  STDMETHOD(ExpandRow)(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags,
                       LPSRowSet* lppRows, ULONG* lpulMoreRows) PURE;
  STDMETHOD(CollapseRow)(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags, ULONG* lpulRowCount) PURE;
  STDMETHOD(WaitForCompletion)(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) PURE;
  STDMETHOD(GetCollapseState)(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey, ULONG* lpcbCollapseState,
                              LPBYTE* lppbCollapseState) PURE;
  STDMETHOD(SetCollapseState)(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                              BOOKMARK* lpbkLocation) PURE;
};

// IMAPIContainer
#define CONVENIENT_DEPTH 0x00000001u
#define SEARCH_RUNNING 0x00000001u
struct IMAPIContainer : public IMAPIProp {
  STDMETHOD(GetContentsTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(GetHierarchyTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                       ULONG* lpulObjType, LPUNKNOWN* lppUnk) PURE;
  STDMETHOD(SetSearchCriteria)(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) PURE;
  STDMETHOD(GetSearchCriteria)(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                               ULONG* lpulSearchState) PURE;
};

// IMAPIFolder
#define FOLDER_ROOT 0x00000000u
#define FOLDER_GENERIC 0x00000001u
#define FOLDER_SEARCH 0x00000002u
#define MESSAGE_MOVE 0x00000001u
#define MESSAGE_DIALOG 0x00000002u
#define OPEN_IF_EXISTS 0x00000001u
#define DEL_MESSAGES 0x00000008u
#define DEL_FOLDERS 0x00000004u
#define DEL_ASSOCIATED 0x00000008u
#define FOLDER_MOVE 0x00000001u
#define FOLDER_DIALOG 0x00000002u
#define COPY_SUBFOLDERS 0x00000010u
#define SUPPRESS_RECEIPT 0x00000001u
#define CLEAR_READ_FLAG 0x00000004u
#define GENERATE_RECEIPT_ONLY 0x00000010u
#define CLEAR_RN_PENDING 0x00000020u
#define CLEAR_NRN_PENDING 0x00000040u
#define MSGSTATUS_HIGHLIGHTED 0x00000001u
#define MSGSTATUS_TAGGED 0x00000002u
#define MSGSTATUS_HIDDEN 0x00000004u
#define MSGSTATUS_DELMARKED 0x00000008u

struct IMAPIFolder : public IMAPIContainer {
  // The new message does not become a lasting part of the folder until its SaveChanges succeeds.
  STDMETHOD(CreateMessage)(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) PURE;
  STDMETHOD(CopyMessages)(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                          LPMAPIPROGRESS lpProgress, ULONG ulFlags) PURE;
  STDMETHOD(DeleteMessages)(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                            ULONG ulFlags) PURE;
  // With MAPI_UNICODE the names are LPWSTR in disguise.
  STDMETHOD(CreateFolder)(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
                          ULONG ulFlags, LPMAPIFOLDER* lppFolder) PURE;
  STDMETHOD(CopyFolder)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                        LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                        ULONG ulFlags) PURE;
  STDMETHOD(DeleteFolder)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                          ULONG ulFlags) PURE;
  STDMETHOD(SetReadFlags)(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                          ULONG ulFlags) PURE;
  STDMETHOD(GetMessageStatus)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, ULONG* lpulMessageStatus) PURE;
  // Only bits set in the mask change: status 0x05 with new status 0x02 and mask 0x03 becomes 0x06.
  STDMETHOD(SetMessageStatus)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
                              ULONG* lpulOldStatus) PURE;
  STDMETHOD(SaveContentsSort)(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) PURE;
  STDMETHOD(EmptyFolder)(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) PURE;
};

// IMessage
#define MSGFLAG_READ 0x00000001u
#define MSGFLAG_UNMODIFIED 0x00000002u
#define MSGFLAG_SUBMIT 0x00000004u
#define MSGFLAG_UNSENT 0x00000008u
#define MSGFLAG_HASATTACH 0x00000010u
#define MSGFLAG_FROMME 0x00000020u
#define MSGFLAG_ASSOCIATED 0x00000040u
#define MSGFLAG_RESEND 0x00000080u
#define MSGFLAG_RN_PENDING 0x00000100u
#define MSGFLAG_NRN_PENDING 0x00000200u
#define MODRECIP_ADD 0x00000002u
// ModifyRecipients called with none of the MODRECIP flags replaces the whole recipient list.
#define MODRECIP_MODIFY 0x00000004u
#define MODRECIP_REMOVE 0x00000008u
#define FORCE_SUBMIT 0x00000001u
#define MAPI_ORIG 0u
#define MAPI_TO 1u
#define MAPI_CC 2u
#define MAPI_BCC 3u
// Combined with a recipient type rather than used alone: MAPI_CC with it is 0x10000002. Mask off
// this bit and MAPI_SUBMITTED before comparing types.
#define MAPI_P1 0x10000000u
#define MAPI_SUBMITTED 0x80000000u
#define NO_ATTACHMENT 0u
#define ATTACH_BY_VALUE 1u
#define ATTACH_BY_REFERENCE 2u
#define ATTACH_BY_REF_RESOLVE 3u
#define ATTACH_BY_REF_ONLY 4u
#define ATTACH_EMBEDDED_MSG 5u
#define ATTACH_OLE 6u

struct IMessage : public IMAPIProp {
  STDMETHOD(GetAttachmentTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(OpenAttach)(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) PURE;
  // The attachment needs its own SaveChanges and then the message needs one; skipping either loses
  // it.
  STDMETHOD(CreateAttach)(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) PURE;
  STDMETHOD(DeleteAttach)(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                          ULONG ulFlags) PURE;
  STDMETHOD(GetRecipientTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(ModifyRecipients)(ULONG ulFlags, LPADRLIST lpMods) PURE;
  STDMETHOD(SubmitMessage)(ULONG ulFlags) PURE;
  STDMETHOD(SetReadFlag)(ULONG ulFlags) PURE;
};

struct IAttach : public IMAPIProp {};

// IMsgStore
#define STORE_ENTRYID_UNIQUE 0x00000001u
#define STORE_READONLY 0x00000002u
#define STORE_SEARCH_OK 0x00000004u
#define STORE_MODIFY_OK 0x00000008u
#define STORE_CREATE_OK 0x00000010u
#define STORE_ATTACH_OK 0x00000020u
#define STORE_OLE_OK 0x00000040u
#define STORE_SUBMIT_OK 0x00000080u
#define STORE_NOTIFY_OK 0x00000100u
#define STORE_MV_PROPS_OK 0x00000200u
#define STORE_CATEGORIZE_OK 0x00000400u
#define STORE_RTF_OK 0x00000800u
#define STORE_RESTRICTION_OK 0x00001000u
#define STORE_SORT_OK 0x00002000u
#define STORE_UNICODE_OK 0x00040000u
#define LOGOFF_NO_WAIT 0x00000001u
#define LOGOFF_ORDERLY 0x00000002u
#define LOGOFF_PURGE 0x00000004u
#define LOGOFF_ABORT 0x00000008u
#define LOGOFF_QUIET 0x00000010u
#define MDB_NO_DIALOG 0x00000001u
#define MDB_WRITE 0x00000004u
#define MDB_TEMPORARY 0x00000020u
#define MDB_NO_MAIL 0x00000080u
#define MDB_ONLINE 0x00000100u
#define FOLDER_IPM_SUBTREE_VALID 0x00000001u
#define FOLDER_IPM_INBOX_VALID 0x00000002u
#define FOLDER_IPM_OUTBOX_VALID 0x00000004u
#define FOLDER_IPM_WASTEBASKET_VALID 0x00000008u
#define FOLDER_IPM_SENTMAIL_VALID 0x00000010u
#define FOLDER_VIEWS_VALID 0x00000020u
#define FOLDER_COMMON_VIEWS_VALID 0x00000040u
#define FOLDER_FINDER_VALID 0x00000080u

struct IMsgStore : public IMAPIProp {
  STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                    ULONG_PTR* lpulConnection) PURE;
  STDMETHOD(Unadvise)(ULONG_PTR ulConnection) PURE;
  // The answer is in lpulResult, not in the returned HRESULT. Byte comparison is no substitute,
  // since one object can have several different entry IDs.
  STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                             ULONG ulFlags, ULONG* lpulResult) PURE;
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;
  STDMETHOD(SetReceiveFolder)(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) PURE;
  // The lookup falls back to the longest registered prefix of the class, and lppszExplicitClass
  // reports which one matched.
  STDMETHOD(GetReceiveFolder)(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                              LPTSTR* lppszExplicitClass) PURE;
  STDMETHOD(GetReceiveFolderTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(StoreLogoff)(ULONG* lpulFlags) PURE;
  STDMETHOD(AbortSubmit)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) PURE;
  STDMETHOD(GetOutgoingQueue)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(SetLockState)(LPMESSAGE lpMessage, ULONG ulLockState) PURE;
  STDMETHOD(FinishedMsg)(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) PURE;
  STDMETHOD(NotifyNewMail)(LPNOTIFICATION lpNotification) PURE;
};

// Allocation callbacks, as handed to providers and OpenIMsgOnIStg.
typedef SCODE(STDMETHODCALLTYPE ALLOCATEBUFFER)(ULONG cbSize, LPVOID* lppBuffer);
// Ties the new block to lpObject, which must come from ALLOCATEBUFFER. Freeing that first buffer
// releases the whole chain, so the added block must not be freed by itself.
typedef SCODE(STDMETHODCALLTYPE ALLOCATEMORE)(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
typedef ULONG(STDAPICALLTYPE FREEBUFFER)(LPVOID lpBuffer);
typedef ALLOCATEBUFFER* LPALLOCATEBUFFER;
typedef ALLOCATEMORE* LPALLOCATEMORE;
typedef FREEBUFFER* LPFREEBUFFER;
