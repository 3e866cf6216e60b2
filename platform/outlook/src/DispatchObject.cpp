/*
 * Carries late-bound calls from automation clients to the object model classes. GetIDsOfNames
 * turns a name into an id, its place in the Members() list counted from 1; Invoke turns the id
 * back into the member, chooses the kind of access, unpacks the parameters into an Args and passes
 * them to the derived Call. Call answers through the Set helpers or fails through Raise, which
 * leaves a code and a text in the object for Invoke to copy into EXCEPINFO once Call returns.
 */
#include "DispatchObject.h"

#include <cstring>

namespace Platform::Outlook {

Args::~Args() {
  for (auto& v : values_) VariantClear(&v);
  VariantClear(&put_);
}

HRESULT Args::Load(const DISPPARAMS* params, bool put) {
  VariantInit(&put_);
  if (!params) return put ? DISP_E_BADPARAMCOUNT : S_OK;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  if (params->cArgs > 64) return DISP_E_BADPARAMCOUNT;
  UINT positional = params->cArgs;
  if (put) {
    // The put value is the named DISPID_PROPERTYPUT argument, first in the array.
    if (params->cArgs < 1 || params->cNamedArgs != 1 || !params->rgdispidNamedArgs ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
    // VariantCopyInd follows by-reference arguments, so Args holds values of its own that the
    // destructor can clear.
    HRESULT hr = VariantCopyInd(&put_, &params->rgvarg[0]);
    if (FAILED(hr)) return hr;
    --positional;
  } else if (params->cNamedArgs) {
    return DISP_E_NONAMEDARGS;
  }
  values_.resize(positional);
  // All entries are initialized before the first copy, so if one fails the destructor still finds
  // valid variants.
  for (auto& v : values_) VariantInit(&v);
  // rgvarg holds the last argument first.
  UINT first = params->cArgs - positional;
  for (UINT i = 0; i < positional; ++i) {
    // Reverses the order: with three arguments, index 0 comes from rgvarg[2]. In a put with one
    // index, rgvarg[0] is the value and index 0 comes from rgvarg[1].
    HRESULT hr = VariantCopyInd(&values_[i], &params->rgvarg[params->cArgs - 1 - i]);
    if (FAILED(hr)) return hr;
  }
  (void)first;
  return S_OK;
}

bool Args::Missing(size_t i) const {
  if (i >= values_.size()) return true;
  const VARIANT& v = values_[i];
  // Automation passes DISP_E_PARAMNOTFOUND as an error value for an optional argument that was
  // left out.
  return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

namespace {
bool Coerce(const VARIANT& in, VARTYPE vt, VARIANT& out) {
  VariantInit(&out);
  // VariantChangeType would turn an empty value into 0 or empty text; refusing it here keeps a
  // missing argument distinct from those.
  if (in.vt == VT_EMPTY || (in.vt == VT_ERROR && in.scode == DISP_E_PARAMNOTFOUND)) return false;
  return SUCCEEDED(VariantChangeType(&out, &in, 0, vt));
}
bool ToLong(const VARIANT& in, LONG& out) {
  VARIANT v;
  if (!Coerce(in, VT_I4, v)) return false;
  out = v.lVal;
  return true;
}
bool ToBool(const VARIANT& in, bool& out) {
  VARIANT v;
  if (!Coerce(in, VT_BOOL, v)) return false;
  out = v.boolVal != VARIANT_FALSE;
  return true;
}
bool ToText(const VARIANT& in, std::u16string& out) {
  if (in.vt == VT_BSTR) {
    // Taking the length from the BSTR keeps embedded null characters. A null BSTR is a valid empty
    // string.
    out.assign(in.bstrVal ? in.bstrVal : u"", in.bstrVal ? SysStringLen(in.bstrVal) : 0);
    return true;
  }
  VARIANT v;
  if (!Coerce(in, VT_BSTR, v)) return false;
  out.assign(v.bstrVal ? v.bstrVal : u"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
  VariantClear(&v);
  return true;
}
bool ToDate(const VARIANT& in, DATE& out) {
  VARIANT v;
  if (!Coerce(in, VT_DATE, v)) return false;
  out = v.date;
  return true;
}
}  // namespace

bool Args::Long(size_t i, LONG& out) const { return i < values_.size() && ToLong(values_[i], out); }
bool Args::Bool(size_t i, bool& out) const { return i < values_.size() && ToBool(values_[i], out); }
bool Args::Text(size_t i, std::u16string& out) const { return i < values_.size() && ToText(values_[i], out); }
bool Args::Date(size_t i, DATE& out) const { return i < values_.size() && ToDate(values_[i], out); }
bool Args::PutLong(LONG& out) const { return ToLong(put_, out); }
bool Args::PutBool(bool& out) const { return ToBool(put_, out); }
bool Args::PutText(std::u16string& out) const { return ToText(put_, out); }
bool Args::PutDate(DATE& out) const { return ToDate(put_, out); }

// Folds A to Z only, so the result does not depend on the locale.
std::u16string FoldCase(const std::u16string& text) {
  std::u16string out = text;
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

STDMETHODIMP DispatchObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP DispatchObject::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

STDMETHODIMP DispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP DispatchObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  const auto& members = Members();
  for (UINT k = 0; k < count; ++k) {
    ids[k] = DISPID_UNKNOWN;
    if (k > 0 || !names[k]) {  // no named arguments on these members
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    std::u16string wanted = FoldCase(names[k]);
    // Ids start at 1 because Invoke rejects anything lower; the first member, at index 0, gets id
    // 1.
    for (size_t m = 0; m < members.size(); ++m)
      if (FoldCase(members[m].name) == wanted) ids[k] = DISPID(m + 1);
    if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

STDMETHODIMP DispatchObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* excep, UINT* argErr) {
  const auto& members = Members();
  if (id < 1 || size_t(id) > members.size()) return DISP_E_MEMBERNOTFOUND;
  const Member& m = members[size_t(id) - 1];
  unsigned kind = 0;
  // Clients often send the method and get flags together, since their syntax cannot tell the two
  // apart. A member that allows both, such as Item, is then called as a method.
  if ((flags & DISPATCH_PROPERTYPUT) && (m.kinds & kPut)) kind = kPut;
  else if ((flags & DISPATCH_METHOD) && (m.kinds & kMethod)) kind = kMethod;
  else if ((flags & DISPATCH_PROPERTYGET) && (m.kinds & kGet)) kind = kGet;
  if (!kind) return DISP_E_MEMBERNOTFOUND;
  if (argErr) *argErr = 0;
  Args args;
  HRESULT hr = args.Load(params, kind == kPut);
  if (FAILED(hr)) return hr;
  if (result) VariantInit(result);
  // Clears what an earlier failed call left behind, so an old text cannot appear with a new error.
  errorCode_ = S_OK;
  errorText_.clear();
  VARIANT local;
  VariantInit(&local);
  // The local variant takes the answer when the caller wants none, and the clear after the call
  // releases whatever was put in it.
  hr = Call(m.name, kind, args, result ? result : &local);
  VariantClear(&local);
  if (hr == DISP_E_EXCEPTION) {
    if (excep) {
      std::memset(excep, 0, sizeof(*excep));
      excep->bstrSource = SysAllocString(u"Outlook");
      excep->bstrDescription = SysAllocString(errorText_.c_str());
      excep->scode = errorCode_;
    }
    // A failed call must not leave a half-made answer with the caller.
    if (result) VariantClear(result);
  } else if (FAILED(hr) && result) {
    VariantClear(result);
  }
  return hr;
}

// Stores the details and returns the code that makes Invoke report them, so callers must pass the
// return value on unchanged.
HRESULT DispatchObject::Raise(HRESULT scode, const std::u16string& description) {
  errorCode_ = scode;
  errorText_ = description;
  return DISP_E_EXCEPTION;
}

void SetText(VARIANT* v, const std::u16string& text) {
  if (!v) return;
  VariantClear(v);
  v->vt = VT_BSTR;
  // The explicit length keeps embedded null characters.
  v->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
}
void SetLong(VARIANT* v, LONG value) {
  if (!v) return;
  VariantClear(v);
  v->vt = VT_I4;
  v->lVal = value;
}
void SetBool(VARIANT* v, bool value) {
  if (!v) return;
  VariantClear(v);
  v->vt = VT_BOOL;
  v->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}
void SetDate(VARIANT* v, DATE value) {
  if (!v) return;
  VariantClear(v);
  v->vt = VT_DATE;
  v->date = value;
}
// Takes over the caller's reference without AddRef. With nowhere to put the object it is released,
// so a new one does not leak; a null object is stored as an empty VT_DISPATCH.
void SetObject(VARIANT* v, IDispatch* object) {
  if (!v) {
    if (object) object->Release();
    return;
  }
  VariantClear(v);
  v->vt = VT_DISPATCH;
  v->pdispVal = object;
}
// Same ownership rule as SetObject: a caller that wants to keep its own reference must AddRef
// first.
void SetUnknown(VARIANT* v, IUnknown* object) {
  if (!v) {
    if (object) object->Release();
    return;
  }
  VariantClear(v);
  v->vt = VT_UNKNOWN;
  v->punkVal = object;
}

}  // namespace Platform::Outlook
