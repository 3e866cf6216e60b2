// MAPI steps from object-model items: the item's "MAPIOBJECT", named
// properties by set and numeric id, single properties and row checks. They
// return HRESULTs and never throw; values handed out are MAPI memory the
// caller frees with MAPIFreeBuffer.
#pragma once

#include "mapiutil.h"
#include "oaidl.h"

#include <string>

HRESULT GetMapiObject(IDispatch* item, IUnknown** object);
HRESULT GetMapiProp(IDispatch* item, IMAPIProp** prop);
HRESULT GetMapiObjectProp(IDispatch* item, IMAPIProp** prop);
// The tag comes back with type PT_UNSPECIFIED; the mapping is created in
// the store when it does not exist yet.
HRESULT GetNamedPropTag(IMAPIProp* prop, const GUID& set, LONG id, LPSPropTagArray* tags);
// MAPI_W_ERRORS_RETURNED with a PT_ERROR value handed out for a property
// that is not set.
HRESULT GetNamedProperty(IDispatch* item, const GUID& set, LONG id, LPSPropValue* value);
HRESULT GetNamedPropertyFromObject(IUnknown* object, const GUID& set, LONG id, LPSPropValue* value);
// Writes and saves the object at once (KEEP_OPEN_READWRITE).
HRESULT SetNamedProperty(IDispatch* item, const GUID& set, LONG id, SPropValue* value, ULONG type);
HRESULT SetNamedPropertyOnObject(IUnknown* object, const GUID& set, LONG id, SPropValue* value, ULONG type);
HRESULT SetMapiProperty(IDispatch* item, SPropValue* value);
// The same without the save: the value waits in the item's open message and
// goes to the store with the item's next "Save", or with nothing when the
// item is let go unsaved. A write that must be all or nothing uses these.
HRESULT PutNamedProperty(IDispatch* item, const GUID& set, LONG id, SPropValue* value, ULONG type);
HRESULT PutMapiProperty(IDispatch* item, SPropValue* value);
HRESULT GetStringProperty(IDispatch* item, ULONG tag, std::u16string& text);
bool CheckPropValue(const SPropValue& value);
bool CheckRowProperties(const SRow& row, ULONG needed);
