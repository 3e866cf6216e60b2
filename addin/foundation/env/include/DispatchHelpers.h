// Late-bound calls on IDispatch objects: look a member up by name, invoke
// it, and (for the logged forms) write one log line per call with the
// member, the arguments, the result and the outcome. Every call uses IID_NULL
// and LOCALE_USER_DEFAULT; the exception record is zeroed before each Invoke.
// Argument arrays are in Invoke's order (the last argument first).
#pragma once

#include "oleauto.h"

#include <stdexcept>
#include <string>

// A value that could not be turned into text for the log (an object without
// a default value, for instance).
class DispatchConversionError : public std::runtime_error {
 public:
  explicit DispatchConversionError(HRESULT hr);
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

// A missing object, id out-pointer or result pointer gives E_POINTER, a
// missing name E_INVALIDARG, before any call.
HRESULT GetDispId(IDispatch* object, LPCOLESTR name, DISPID* id);

// DISPATCH_METHOD without arguments and result.
HRESULT InvokeNoArgs(IDispatch* object, DISPID id, EXCEPINFO* exception);
HRESULT InvokeNoArgs(IDispatch* object, DISPID id);
HRESULT InvokeNoArgs(IDispatch* object, LPCOLESTR name, EXCEPINFO* exception);
HRESULT InvokeNoArgs(IDispatch* object, LPCOLESTR name);

// DISPATCH_PROPERTYGET without arguments.
HRESULT InvokeGetProperty(IDispatch* object, DISPID id, VARIANT* result, EXCEPINFO* exception);
HRESULT InvokeGetProperty(IDispatch* object, DISPID id, VARIANT* result);
HRESULT InvokeGetProperty(IDispatch* object, LPCOLESTR name, VARIANT* result, EXCEPINFO* exception);
HRESULT InvokeGetProperty(IDispatch* object, LPCOLESTR name, VARIANT* result);

// DISPATCH_PROPERTYPUT with a copy of value as the one argument, named
// DISPID_PROPERTYPUT.
HRESULT InvokePutProperty(IDispatch* object, DISPID id, const VARIANT& value, EXCEPINFO* exception);
HRESULT InvokePutProperty(IDispatch* object, DISPID id, const VARIANT& value);
HRESULT InvokePutProperty(IDispatch* object, LPCOLESTR name, const VARIANT& value, EXCEPINFO* exception);
HRESULT InvokePutProperty(IDispatch* object, LPCOLESTR name, const VARIANT& value);

// DISPATCH_METHOD; when that fails, once more as method or property get.
HRESULT InvokeMethod(IDispatch* object, DISPID id, VARIANT* result, UINT argc, VARIANT* argv,
                     EXCEPINFO* exception);
HRESULT InvokeMethod(IDispatch* object, DISPID id, VARIANT* result, UINT argc, VARIANT* argv);
HRESULT InvokeMethod(IDispatch* object, LPCOLESTR name, VARIANT* result, UINT argc, VARIANT* argv,
                     EXCEPINFO* exception);
HRESULT InvokeMethod(IDispatch* object, LPCOLESTR name, VARIANT* result, UINT argc, VARIANT* argv);

// The logged forms the backends use. SEVERE when the result is not S_OK,
// VERBOSE otherwise: "IDispatch::<operation> : <member>[(<args>)][ => <result>] // <FormatHResult>".
// Values are logged as VariantChangeType makes them text; one that cannot be
// converted throws DispatchConversionError (CallMethod before the call,
// PutProperty after it).
HRESULT GetProperty(IDispatch* object, LPCOLESTR name, VARIANT* result);
HRESULT PutProperty(IDispatch* object, LPCOLESTR name, const VARIANT& value);
HRESULT CallMethod(IDispatch* object, LPCOLESTR name, VARIANT* result, UINT argc, VARIANT* argv);
HRESULT CallMethodNoArgs(IDispatch* object, LPCOLESTR name);

// Empties an object-model collection from its last item down.
HRESULT RemoveAllItems(IDispatch* collection);

// "S_OK", or " [hr: 0x<HEX>]" with, for DISP_E_EXCEPTION and a record,
// " [exception <description> wCode: <n> scode: <n>]".
std::u16string FormatHResult(HRESULT hr, const EXCEPINFO* exception = nullptr);

// The ProgID's class created for IDispatch; null on any failure.
IDispatch* CreateObjectByProgID(LPCOLESTR progId);
