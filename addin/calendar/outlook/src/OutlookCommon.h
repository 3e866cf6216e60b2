// Small holders for the backend's late-bound calls and its MAPI memory.
#pragma once

#include "ComRef.h"
#include "DispatchHelpers.h"
#include "Logger.h"
#include "mapiutil.h"
#include "oleauto.h"

#include <string>
#include <utility>

namespace calendar_tidelink_addin::detail {

// Gives the backend's COM and MAPI calls values that clean up after themselves. Var owns a VARIANT
// and Disp owns one interface reference; an object result moves from the first to the second
// through Take, so it is released once. The read, write and call helpers pass these to the
// dispatch layer and return its HRESULT. MapiHolder does the same job for MAPI allocations, with
// the release function fixed in its type, and OnScopeExit covers cleanup that no holder fits.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // Overwrites out without clearing it, so out must not own anything yet. The text is copied by
  // length, which keeps embedded null characters.
  static void Text(VARIANT& out, const std::u16string& s) {
    VariantInit(&out);
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
  }
  static void Long(VARIANT& out, LONG l) { VariantInit(&out); out.vt = VT_I4; out.lVal = l; }
  static void Bool(VARIANT& out, bool b) { VariantInit(&out); out.vt = VT_BOOL; out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; }
  // Moves the reference out: the variant is emptied so that the destructor does not release it
  // too, and the caller now owns it. Gives null for a value that is not an object.
  IDispatch* Take() {
    if (v.vt != VT_DISPATCH) return nullptr;
    IDispatch* d = v.pdispVal;
    v.vt = VT_EMPTY;
    v.pdispVal = nullptr;
    return d;
  }
  // Types other than strings go through a converted copy, so v keeps its type. A null string and a
  // failed conversion both give empty text.
  std::u16string AsText() const {
    if (v.vt == VT_BSTR) return v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
    VARIANT t;
    VariantInit(&t);
    std::u16string s;
    if (SUCCEEDED(VariantChangeType(&t, &v, 0, VT_BSTR)) && t.bstrVal) s.assign(t.bstrVal, SysStringLen(t.bstrVal));
    VariantClear(&t);
    return s;
  }
  // A value that can't be converted gives 0, which looks the same as a real 0. The converted copy
  // holds a plain number, so it needs no clearing.
  LONG AsLong() const {
    VARIANT t;
    VariantInit(&t);
    return SUCCEEDED(VariantChangeType(&t, &v, 0, VT_I4)) ? t.lVal : 0;
  }
  bool AsBool() const {
    VARIANT t;
    VariantInit(&t);
    return SUCCEEDED(VariantChangeType(&t, &v, 0, VT_BOOL)) && t.boolVal != VARIANT_FALSE;
  }
};

// An owned IDispatch.
struct Disp {
  IDispatch* p = nullptr;
  Disp() = default;
  explicit Disp(IDispatch* d) : p(d) {}
  ~Disp() { if (p) p->Release(); }
  Disp(const Disp&) = delete;
  Disp& operator=(const Disp&) = delete;
  // Takes over d's reference without adding one.
  void Reset(IDispatch* d = nullptr) { if (p) p->Release(); p = d; }
  operator IDispatch*() const { return p; }
};

inline HRESULT Read(IDispatch* o, const char16_t* name, Var& out) { return GetProperty(o, name, &out.v); }
// S_OK does not promise an object: if the property holds another type, out ends up null. On
// failure out keeps what it had.
inline HRESULT ReadObject(IDispatch* o, const char16_t* name, Disp& out) {
  Var v;
  HRESULT hr = GetProperty(o, name, &v.v);
  if (hr == S_OK) out.Reset(v.Take());
  return hr;
}
inline HRESULT Write(IDispatch* o, const char16_t* name, const VARIANT& value) { return PutProperty(o, name, value); }
inline HRESULT WriteText(IDispatch* o, const char16_t* name, const std::u16string& s) {
  Var v;
  Var::Text(v.v, s);
  return PutProperty(o, name, v.v);
}
inline HRESULT WriteLong(IDispatch* o, const char16_t* name, LONG l) {
  Var v;
  Var::Long(v.v, l);
  return PutProperty(o, name, v.v);
}
inline HRESULT WriteBool(IDispatch* o, const char16_t* name, bool b) {
  Var v;
  Var::Bool(v.v, b);
  return PutProperty(o, name, v.v);
}
// A method with one argument.
inline HRESULT Call1(IDispatch* o, const char16_t* name, const VARIANT& arg, Var& result) {
  // The call gets its own copy, cleared below, so the caller still owns arg. A conversion error
  // becomes its HRESULT, an ordinary failure to the caller.
  VARIANT a;
  VariantInit(&a);
  VariantCopy(&a, &arg);
  HRESULT hr;
  try {
    hr = CallMethod(o, name, &result.v, 1, &a);
  } catch (const DispatchConversionError& e) {
    hr = e.hr();
  }
  VariantClear(&a);
  return hr;
}
inline HRESULT Call0(IDispatch* o, const char16_t* name, Var& result) {
  HRESULT hr;
  try {
    hr = CallMethod(o, name, &result.v, 0, nullptr);
  } catch (const DispatchConversionError& e) {
    hr = e.hr();
  }
  return hr;
}

// Adds a text user property (UserProperties.Add(name, text type, not to
// the folder's fields)) and hands it back in prop.
inline HRESULT AddTextUserProperty(IDispatch* props, const std::u16string& name, Disp& prop) {
  // The arguments go last first.
  VARIANT args[3];
  VariantInit(&args[0]);
  args[0].vt = VT_I2;
  args[0].iVal = 0;
  Var::Long(args[1], 1);
  Var::Text(args[2], name);
  Var added;
  HRESULT hr;
  try {
    hr = CallMethod(props, u"Add", &added.v, 3, args);
  } catch (const DispatchConversionError& e) {
    hr = e.hr();
  }
  for (auto& a : args) VariantClear(&a);
  if (hr != S_OK) return hr;
  prop.Reset(added.Take());
  // Success without an object counts as a failure, so S_OK means prop is set.
  return prop ? S_OK : E_FAIL;
}

// MAPI memory held for one scope and freed on every path out of it, each
// kind by its own release function.
template <typename T, void (*Free)(T*)>
class MapiHolder {
 public:
  MapiHolder() = default;
  explicit MapiHolder(T* p) : p_(p) {}
  ~MapiHolder() { Reset(); }
  MapiHolder(const MapiHolder&) = delete;
  MapiHolder& operator=(const MapiHolder&) = delete;
  void Reset(T* p = nullptr) {
    if (p_) Free(p_);
    p_ = p;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  // For functions that fill in a pointer. The held block is freed first, because the callee
  // overwrites the pointer and the block would leak.
  T** Out() {
    Reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

inline void FreeMapiBuffer(void* p) { MAPIFreeBuffer(p); }
inline void FreeAddressList(ADRLIST* p) { FreePadrlist(p); }
inline void FreeRowSet(SRowSet* p) { FreeProws(p); }
template <typename T>
inline void FreeMapiBufferOf(T* p) { FreeMapiBuffer(p); }

template <typename T>
using MapiBuffer = MapiHolder<T, FreeMapiBufferOf<T>>;
using AddressListHolder = MapiHolder<ADRLIST, FreeAddressList>;
using RowSetHolder = MapiHolder<SRowSet, FreeRowSet>;

// Runs its action when the scope ends, on every path.
template <typename F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F action) : action_(std::move(action)) {}
  // This runs in a destructor, so an exception leaving the action ends the program. Whatever the
  // action captures by reference must be declared before this object, to be still alive here.
  ~OnScopeExit() { action_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F action_;
};

inline void Severe(const std::u16string& text) { LogMessage(Logger::SEVERE, text); }
inline void Info(const std::u16string& text) { LogMessage(Logger::INFO, text); }
inline void Verbose(const std::u16string& text) { LogMessage(Logger::VERBOSE, text); }

}  // namespace calendar_tidelink_addin::detail
