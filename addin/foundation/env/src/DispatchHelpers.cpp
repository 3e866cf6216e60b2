// Late-bound dispatch helpers.
#include "DispatchHelpers.h"

#include "Logger.h"
#include "StringUtils.h"
#include "objbase.h"

#include <cstdio>
#include <cstring>

namespace {

// Calls members of COM objects through IDispatch, by name or by id, and turns the outcome into log
// lines. The forms taking a name resolve it with GetDispId and pass on to the forms taking an id,
// which check pointers and end in the one Invoke helper. Forms without an EXCEPINFO bring a
// LocalException, whose destructor frees the texts the server left. GetProperty, PutProperty,
// CallMethod and CallMethodNoArgs add a LogCall after the call, and RemoveAllItems is built on two
// of them. Failures come back as HRESULTs; ValueText is the one place that throws.
void FreeExceptionStrings(EXCEPINFO* e) {
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
}

// Zeroes the record, freeing the texts a previous call left in it.
void ResetException(EXCEPINFO* e) {
  // Freeing comes first, as the memset would lose the pointers. The record must therefore be
  // zeroed or hold a former call's result on entry, never be uninitialised.
  FreeExceptionStrings(e);
  std::memset(e, 0, sizeof *e);
}

// A local record for the forms without one; frees its texts at the end.
struct LocalException {
  // Zero-initialised so that the first ResetException, or the destructor when no call was made,
  // frees null strings, which SysFreeString ignores.
  EXCEPINFO info{};
  ~LocalException() { FreeExceptionStrings(&info); }
};

// The single gateway to IDispatch::Invoke. exception must not be null here; the public forms see
// to that. A record can be reused across calls because each one starts by resetting it.
HRESULT Invoke(IDispatch* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* exception) {
  ResetException(exception);
  HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, params, result, exception, nullptr);
  // A server may postpone filling the record and leave a callback instead. It is run here so that
  // callers find the description in place, and then cleared so that it cannot run twice.
  if (hr == DISP_E_EXCEPTION && exception->pfnDeferredFillIn) {
    exception->pfnDeferredFillIn(exception);
    exception->pfnDeferredFillIn = nullptr;
  }
  return hr;
}

std::u16string FromBstr(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The value as text for the log; throws when it cannot be converted.
std::u16string ValueText(const VARIANT& value) {
  if (value.vt == VT_BSTR) return FromBstr(value.bstrVal);
  VARIANT text;
  VariantInit(&text);
  HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
  // After a failed conversion text is still empty, so there is nothing to clear before throwing.
  if (FAILED(hr)) throw DispatchConversionError(hr);
  std::u16string out = FromBstr(text.bstrVal);
  VariantClear(&text);
  return out;
}

// S_OK is logged as VERBOSE and anything else as SEVERE, so a success code such as S_FALSE also
// gives a SEVERE line. args and result may be null, which leaves their part out.
void LogCall(const char16_t* operation, LPCOLESTR name, const std::u16string* args, const VARIANT* result,
             HRESULT hr, const EXCEPINFO* exception) {
  int level = hr == S_OK ? Logger::VERBOSE : Logger::SEVERE;
  if (!IsLoggable(level)) return;
  std::u16string line = std::u16string(u"IDispatch::") + operation + u" : " + (name ? name : u"");
  if (args) line += u"(" + *args + u")";
  // Just these three types are shown. Others, such as an object or an empty result, are left out,
  // as converting them could throw from ValueText.
  if (result && (result->vt == VT_BSTR || result->vt == VT_DATE || result->vt == VT_I4))
    line += u" => " + ValueText(*result);
  line += u" // " + FormatHResult(hr, exception);
  LogMessage(level, line);
}

}  // namespace

DispatchConversionError::DispatchConversionError(HRESULT hr)
    : std::runtime_error("value cannot be converted to text"), hr_(hr) {}

// Resolves one name with the user's default locale. The const_cast is there because GetIDsOfNames
// takes an array of non-const pointers.
HRESULT GetDispId(IDispatch* object, LPCOLESTR name, DISPID* id) {
  if (!object || !id) return E_POINTER;
  if (!name) return E_INVALIDARG;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// ---------------------------------------------------------------- no arguments
HRESULT InvokeNoArgs(IDispatch* object, DISPID id, EXCEPINFO* exception) {
  if (!object) return E_POINTER;
  // A null record leads to the form without one, which calls back with its own record, so the two
  // forms call each other once at most. The property and method forms below work the same way.
  if (!exception) return InvokeNoArgs(object, id);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return Invoke(object, id, DISPATCH_METHOD, &none, nullptr, exception);
}

HRESULT InvokeNoArgs(IDispatch* object, DISPID id) {
  LocalException e;
  return object ? InvokeNoArgs(object, id, &e.info) : E_POINTER;
}

HRESULT InvokeNoArgs(IDispatch* object, LPCOLESTR name, EXCEPINFO* exception) {
  DISPID id = 0;
  HRESULT hr = GetDispId(object, name, &id);
  return FAILED(hr) ? hr : InvokeNoArgs(object, id, exception);
}

HRESULT InvokeNoArgs(IDispatch* object, LPCOLESTR name) {
  LocalException e;
  return InvokeNoArgs(object, name, &e.info);
}

// ---------------------------------------------------------------- property get
HRESULT InvokeGetProperty(IDispatch* object, DISPID id, VARIANT* result, EXCEPINFO* exception) {
  if (!object || !result) return E_POINTER;
  if (!exception) return InvokeGetProperty(object, id, result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return Invoke(object, id, DISPATCH_PROPERTYGET, &none, result, exception);
}

HRESULT InvokeGetProperty(IDispatch* object, DISPID id, VARIANT* result) {
  LocalException e;
  if (!object || !result) return E_POINTER;
  return InvokeGetProperty(object, id, result, &e.info);
}

HRESULT InvokeGetProperty(IDispatch* object, LPCOLESTR name, VARIANT* result, EXCEPINFO* exception) {
  if (!object || !result) return E_POINTER;
  DISPID id = 0;
  HRESULT hr = GetDispId(object, name, &id);
  return FAILED(hr) ? hr : InvokeGetProperty(object, id, result, exception);
}

HRESULT InvokeGetProperty(IDispatch* object, LPCOLESTR name, VARIANT* result) {
  LocalException e;
  return InvokeGetProperty(object, name, result, &e.info);
}

// ---------------------------------------------------------------- property put
HRESULT InvokePutProperty(IDispatch* object, DISPID id, const VARIANT& value, EXCEPINFO* exception) {
  if (!object) return E_POINTER;
  if (!exception) return InvokePutProperty(object, id, value);
  // DISPPARAMS wants a writable VARIANT while value is const, so the call gets a copy, cleared
  // again whether or not the put succeeded.
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, &value);
  if (FAILED(hr)) return hr;
  // IDispatch requires the new value of a property put to be a named argument with this id; hence
  // one argument, one of them named.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&copy, &named, 1, 1};
  hr = Invoke(object, id, DISPATCH_PROPERTYPUT, &params, nullptr, exception);
  VariantClear(&copy);
  return hr;
}

HRESULT InvokePutProperty(IDispatch* object, DISPID id, const VARIANT& value) {
  LocalException e;
  return object ? InvokePutProperty(object, id, value, &e.info) : E_POINTER;
}

HRESULT InvokePutProperty(IDispatch* object, LPCOLESTR name, const VARIANT& value, EXCEPINFO* exception) {
  DISPID id = 0;
  HRESULT hr = GetDispId(object, name, &id);
  return FAILED(hr) ? hr : InvokePutProperty(object, id, value, exception);
}

HRESULT InvokePutProperty(IDispatch* object, LPCOLESTR name, const VARIANT& value) {
  LocalException e;
  return InvokePutProperty(object, name, value, &e.info);
}

// ---------------------------------------------------------------- method
HRESULT InvokeMethod(IDispatch* object, DISPID id, VARIANT* result, UINT argc, VARIANT* argv,
                     EXCEPINFO* exception) {
  // argv goes to IDispatch as it is, and IDispatch counts arguments from the last to the first, so
  // argv[0] is the member's last argument. result must be an initialised VARIANT, since a failed
  // first call clears it.
  if (!object || !result) return E_POINTER;
  if (!exception) return InvokeMethod(object, id, result, argc, argv);
  if (argc && !argv) return E_INVALIDARG;
  DISPPARAMS params{argv, nullptr, argc, 0};
  HRESULT hr = Invoke(object, id, DISPATCH_METHOD, &params, result, exception);
  // Any failure leads to one more try with the property-get flag added, for members the server
  // exposes as a property with arguments. Clearing result and the reset inside Invoke mean the
  // caller sees the second outcome alone.
  if (FAILED(hr)) {
    VariantClear(result);
    hr = Invoke(object, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result, exception);
  }
  return hr;
}

HRESULT InvokeMethod(IDispatch* object, DISPID id, VARIANT* result, UINT argc, VARIANT* argv) {
  LocalException e;
  if (!object || !result) return E_POINTER;
  return InvokeMethod(object, id, result, argc, argv, &e.info);
}

HRESULT InvokeMethod(IDispatch* object, LPCOLESTR name, VARIANT* result, UINT argc, VARIANT* argv,
                     EXCEPINFO* exception) {
  if (!object || !result) return E_POINTER;
  DISPID id = 0;
  HRESULT hr = GetDispId(object, name, &id);
  return FAILED(hr) ? hr : InvokeMethod(object, id, result, argc, argv, exception);
}

HRESULT InvokeMethod(IDispatch* object, LPCOLESTR name, VARIANT* result, UINT argc, VARIANT* argv) {
  LocalException e;
  return InvokeMethod(object, name, result, argc, argv, &e.info);
}

// ---------------------------------------------------------------- logged forms
HRESULT GetProperty(IDispatch* object, LPCOLESTR name, VARIANT* result) {
  LocalException e;
  HRESULT hr = InvokeGetProperty(object, name, result, &e.info);
  LogCall(u"GetProperty", name, nullptr, result, hr, &e.info);
  return hr;
}

HRESULT PutProperty(IDispatch* object, LPCOLESTR name, const VARIANT& value) {
  LocalException e;
  HRESULT hr = InvokePutProperty(object, name, value, &e.info);
  int level = hr == S_OK ? Logger::VERBOSE : Logger::SEVERE;
  // The value is turned into text only when the line will really be written.
  if (IsLoggable(level)) {
    std::u16string args = ValueText(value);
    LogCall(u"PutProperty", name, &args, nullptr, hr, &e.info);
  }
  return hr;
}

HRESULT CallMethod(IDispatch* object, LPCOLESTR name, VARIANT* result, UINT argc, VARIANT* argv) {
  std::u16string args;
  // The arguments are put into text before the call, whatever the log level, so one that cannot be
  // converted throws before the object is touched. They appear in argv order, the reverse of the
  // member's own order. A null argv is skipped here and refused by InvokeMethod when argc is not
  // zero.
  for (UINT i = 0; argv && i < argc; ++i) {
    if (i) args += u", ";
    args += ValueText(argv[i]);
  }
  LocalException e;
  HRESULT hr = InvokeMethod(object, name, result, argc, argv, &e.info);
  LogCall(u"CallMethod", name, &args, result, hr, &e.info);
  return hr;
}

HRESULT CallMethodNoArgs(IDispatch* object, LPCOLESTR name) {
  LocalException e;
  HRESULT hr = InvokeNoArgs(object, name, &e.info);
  LogCall(u"CallMethodNoArgs", name, nullptr, nullptr, hr, &e.info);
  return hr;
}

// Empties a collection that has a Count property and a Remove method taking a position from 1.
HRESULT RemoveAllItems(IDispatch* collection) {
  VARIANT count;
  VariantInit(&count);
  HRESULT hr = GetProperty(collection, u"Count", &count);
  if (hr != S_OK) {
    VariantClear(&count);
    return hr;
  }
  VARIANT n;
  VariantInit(&n);
  // Count may arrive in another integer type, so it is brought to VT_I4 before lVal is read. A
  // VT_I4 owns nothing, so n needs no clearing.
  hr = VariantChangeType(&n, &count, 0, VT_I4);
  VariantClear(&count);
  if (FAILED(hr)) return hr;
  // Goes from the last item down, because removing one moves those behind it: with 3 items the
  // calls are Remove 3, 2, 1. A count of 0 makes no call and gives S_OK; the first result other
  // than S_OK stops the loop and leaves the lower items in place.
  for (LONG i = n.lVal; i >= 1; --i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    VARIANT result;
    VariantInit(&result);
    hr = CallMethod(collection, u"Remove", &result, 1, &index);
    VariantClear(&result);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// Gives S_OK by name and others in hexadecimal: S_FALSE becomes " [hr: 0x1]". For DISP_E_EXCEPTION
// with a record, the server's description, wCode and scode follow.
std::u16string FormatHResult(HRESULT hr, const EXCEPINFO* exception) {
  if (hr == S_OK) return u"S_OK";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(hr));
  std::u16string text = u" [hr: 0x" + FromUtf8(hex) + u"]";
  if (hr == DISP_E_EXCEPTION && exception) {
    text += u" [exception " + FromBstr(exception->bstrDescription) + u" wCode: " +
            IntToString(exception->wCode) + u" scode: " + IntToString(exception->scode) + u"]";
  }
  return text;
}

// Null stands for a null or unknown ProgID as well as for a failed creation. On success the caller
// owns one reference and has to release it; COM must already be initialised on the calling thread.
IDispatch* CreateObjectByProgID(LPCOLESTR progId) {
  if (!progId) return nullptr;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return nullptr;
  IDispatch* object = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object))))
    return nullptr;
  return object;
}
