/*
 * Reaches the MAPI object behind an object-model item and reads or writes its properties. Each
 * call asks for the interface anew and releases it before returning, so no state is kept between
 * calls. Named properties first go through GetNamedPropTag, as their numeric ids are assigned by
 * the store, and then through ReadNamed or WriteNamed. The Set functions save at once, while the
 * Put functions leave the value in the open message.
 */
#include "MapiPropHelpers.h"

#include "DispatchHelpers.h"
#include "Logger.h"

#include <cstdio>

namespace {
// Reads with the untyped tag, so the value comes back in whatever type it is stored and callers
// can test PROP_TYPE. On S_OK or MAPI_W_ERRORS_RETURNED the caller owns *value; on other results
// it stays null.
HRESULT ReadNamed(IMAPIProp* prop, const GUID& set, LONG id, LPSPropValue* value) {
  *value = nullptr;
  LPSPropTagArray tags = nullptr;
  HRESULT hr = GetNamedPropTag(prop, set, id, &tags);
  if (FAILED(hr)) return hr;
  ULONG count = 0;
  LPSPropValue vals = nullptr;
  hr = prop->GetProps(tags, MAPI_UNICODE, &count, &vals);
  MAPIFreeBuffer(tags);
  // MAPI_W_ERRORS_RETURNED is a warning that FAILED would not catch. It is passed on together with
  // its PT_ERROR value, so callers have to compare with S_OK before they use the data.
  if (hr != S_OK && hr != MAPI_W_ERRORS_RETURNED) {
    if (vals) MAPIFreeBuffer(vals);
    return hr;
  }
  if (hr == S_OK && (count == 0 || !vals)) {
    if (vals) MAPIFreeBuffer(vals);
    return E_FAIL;
  }
  *value = vals;
  return hr;
}

// Changes the caller's value: its ulPropTag is overwritten with the id found in the store and the
// given type, so callers may leave the tag at zero. Only the union member that fits the type has
// to be filled.
HRESULT WriteNamed(IMAPIProp* prop, const GUID& set, LONG id, SPropValue* value, ULONG type, bool save = true) {
  LPSPropTagArray tags = nullptr;
  HRESULT hr = GetNamedPropTag(prop, set, id, &tags);
  if (FAILED(hr)) return hr;
  value->ulPropTag = PROP_TAG(type, PROP_ID(tags->aulPropTag[0]));
  MAPIFreeBuffer(tags);
  hr = prop->SetProps(1, value, nullptr);
  // Saving only after a clean SetProps. KEEP_OPEN_READWRITE leaves the object usable for further
  // writes after the commit.
  if (hr == S_OK && save) hr = prop->SaveChanges(KEEP_OPEN_READWRITE);
  return hr;
}
}  // namespace

HRESULT GetMapiObject(IDispatch* item, IUnknown** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = GetProperty(item, u"MAPIOBJECT", &v);
  if (hr != S_OK) {
    VariantClear(&v);
    return hr;
  }
  // Both variant types hold an interface pointer in the same union slot, so punkVal serves for
  // either.
  if ((v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) || !v.punkVal) {
    VariantClear(&v);
    return E_NOINTERFACE;
  }
  *object = v.punkVal;
  (*object)->AddRef();
  // Clearing the variant releases its own reference, which is why the object gets an AddRef for
  // the caller first.
  VariantClear(&v);
  return S_OK;
}

// Goes through IMessage, so it fails for an object that is not a message, such as a folder.
// GetMapiObjectProp below skips that step and takes any object with IMAPIProp.
HRESULT GetMapiProp(IDispatch* item, IMAPIProp** prop) {
  *prop = nullptr;
  IUnknown* obj = nullptr;
  HRESULT hr = GetMapiObject(item, &obj);
  if (FAILED(hr)) return hr;
  IMessage* msg = nullptr;
  hr = obj->QueryInterface(IID_IMessage, (void**)&msg);
  obj->Release();
  if (FAILED(hr)) return hr;
  hr = msg->QueryInterface(IID_IMAPIProp, (void**)prop);
  msg->Release();
  return hr;
}

HRESULT GetMapiObjectProp(IDispatch* item, IMAPIProp** prop) {
  *prop = nullptr;
  IUnknown* obj = nullptr;
  HRESULT hr = GetMapiObject(item, &obj);
  if (FAILED(hr)) return hr;
  hr = obj->QueryInterface(IID_IMAPIProp, (void**)prop);
  obj->Release();
  return hr;
}

HRESULT GetNamedPropTag(IMAPIProp* prop, const GUID& set, LONG id, LPSPropTagArray* tags) {
  *tags = nullptr;
  // MAPINAMEID wants a non-const GUID pointer, hence the local copy, which lives until the lookup
  // is done.
  GUID g = set;
  MAPINAMEID name{};
  name.lpguid = &g;
  name.ulKind = MNID_ID;
  name.Kind.lID = id;
  LPMAPINAMEID names[1] = {&name};
  HRESULT hr = prop->GetIDsFromNames(1, names, MAPI_CREATE, tags);
  if (FAILED(hr)) {
    LogMessage(Logger::SEVERE, u"Unable to query tag for property name: " + FormatHResult(hr));
    if (*tags) MAPIFreeBuffer(*tags);
    *tags = nullptr;
  }
  return hr;
}

HRESULT GetNamedProperty(IDispatch* item, const GUID& set, LONG id, LPSPropValue* value) {
  *value = nullptr;
  IMAPIProp* prop = nullptr;
  HRESULT hr = GetMapiProp(item, &prop);
  if (FAILED(hr)) return hr;
  hr = ReadNamed(prop, set, id, value);
  prop->Release();
  return hr;
}

HRESULT GetNamedPropertyFromObject(IUnknown* object, const GUID& set, LONG id, LPSPropValue* value) {
  *value = nullptr;
  IMAPIProp* prop = nullptr;
  HRESULT hr = object->QueryInterface(IID_IMAPIProp, (void**)&prop);
  if (FAILED(hr)) return hr;
  hr = ReadNamed(prop, set, id, value);
  prop->Release();
  return hr;
}

HRESULT SetNamedProperty(IDispatch* item, const GUID& set, LONG id, SPropValue* value, ULONG type) {
  IMAPIProp* prop = nullptr;
  HRESULT hr = GetMapiProp(item, &prop);
  if (FAILED(hr)) return hr;
  hr = WriteNamed(prop, set, id, value, type);
  prop->Release();
  return hr;
}

HRESULT PutNamedProperty(IDispatch* item, const GUID& set, LONG id, SPropValue* value, ULONG type) {
  IMAPIProp* prop = nullptr;
  HRESULT hr = GetMapiProp(item, &prop);
  if (FAILED(hr)) return hr;
  hr = WriteNamed(prop, set, id, value, type, false);
  prop->Release();
  return hr;
}

HRESULT SetNamedPropertyOnObject(IUnknown* object, const GUID& set, LONG id, SPropValue* value, ULONG type) {
  IMAPIProp* prop = nullptr;
  HRESULT hr = object->QueryInterface(IID_IMAPIProp, (void**)&prop);
  if (FAILED(hr)) return hr;
  hr = WriteNamed(prop, set, id, value, type);
  prop->Release();
  return hr;
}

HRESULT SetMapiProperty(IDispatch* item, SPropValue* value) {
  IMAPIProp* prop = nullptr;
  HRESULT hr = GetMapiProp(item, &prop);
  if (FAILED(hr)) return hr;
  hr = prop->SetProps(1, value, nullptr);
  if (hr == S_OK) hr = prop->SaveChanges(KEEP_OPEN_READWRITE);
  prop->Release();
  return hr;
}

// A caller that drops the item unsaved loses this value; SetMapiProperty differs only in the
// SaveChanges.
HRESULT PutMapiProperty(IDispatch* item, SPropValue* value) {
  IMAPIProp* prop = nullptr;
  HRESULT hr = GetMapiProp(item, &prop);
  if (FAILED(hr)) return hr;
  hr = prop->SetProps(1, value, nullptr);
  prop->Release();
  return hr;
}

// Anything but S_OK leaves text as it was. That includes a property that is not set, which comes
// back as MAPI_W_ERRORS_RETURNED and so is not caught by FAILED in the caller.
HRESULT GetStringProperty(IDispatch* item, ULONG tag, std::u16string& text) {
  IMAPIProp* prop = nullptr;
  HRESULT hr = GetMapiProp(item, &prop);
  if (FAILED(hr)) return hr;
  SizedSPropTagArray(1, tags) = {1, {tag}};
  ULONG count = 0;
  LPSPropValue vals = nullptr;
  hr = prop->GetProps((LPSPropTagArray)&tags, MAPI_UNICODE, &count, &vals);
  prop->Release();
  if (hr != S_OK) {
    if (vals) MAPIFreeBuffer(vals);
    return hr;
  }
  if (!vals || count == 0) return E_FAIL;
  text = vals[0].Value.lpszW ? std::u16string((const char16_t*)vals[0].Value.lpszW) : std::u16string();
  MAPIFreeBuffer(vals);
  return S_OK;
}

// MAPI reports a missing or unreadable property inside the value itself, with type PT_ERROR and
// the code in Value.err. Tag 0x0037000A with error 0x8004010F logs "Error in property ID 37:
// 8004010F".
bool CheckPropValue(const SPropValue& value) {
  if (PROP_TYPE(value.ulPropTag) != PT_ERROR) return true;
  char buf[64];
  std::snprintf(buf, sizeof buf, "Error in property ID %X: %X", unsigned(PROP_ID(value.ulPropTag)),
                unsigned(value.Value.err));
  LogMessage(Logger::SEVERE, std::string(buf));
  return false;
}

// Tests the first `needed` columns only, and has to pass before a caller reads lpProps by index.
// The count is compared first so that the loop stays inside the row.
bool CheckRowProperties(const SRow& row, ULONG needed) {
  if (row.cValues < needed) {
    LogMessage(Logger::SEVERE, "Row has less properties than required: " + std::to_string(row.cValues) + " < " +
                                   std::to_string(needed));
    return false;
  }
  for (ULONG k = 0; k < needed; ++k)
    if (!CheckPropValue(row.lpProps[k])) return false;
  return true;
}
