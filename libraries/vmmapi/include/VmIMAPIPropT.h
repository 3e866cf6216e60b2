// The bases of the interface holders: typed single-property access, and
// opening objects inside a container by entry id. Holders never throw;
// an empty holder answers E_FAIL.
#pragma once

#include <cstring>
#include <string>

#include "VmComPtr.h"
#include "VmMAPIModule.h"
#include "VmSBinary.h"
#include "VmSPropValue.h"

template <class T>
class VmIMAPIPropT {
 public:
  virtual ~VmIMAPIPropT() = default;

  HRESULT GetProp(ULONG tag, VmSBinary& out) const {
    return ReadProp(tag, [&](const VmSPropValue& v) -> HRESULT {
      if (!Present(v)) return E_FAIL;
      out = v->Value.bin;
      return S_OK;
    });
  }

  HRESULT GetProp(ULONG tag, std::string& out) const {
    return ReadProp(tag, [&](const VmSPropValue& v) { return v.GetString(out); });
  }

  // The same, through a value holder that the caller keeps.
  HRESULT GetProp(ULONG tag, VmSPropValue& value, std::string& out) const {
    HRESULT hr = ReadPropInto(tag, value);
    if (FAILED(hr)) return hr;
    return value.GetString(out);
  }

  HRESULT GetProp(ULONG tag, FILETIME& out) const {
    return ReadProp(tag, [&](const VmSPropValue& v) -> HRESULT {
      if (!Present(v)) return E_FAIL;
      out = v->Value.ft;
      return S_OK;
    });
  }

  HRESULT GetProp(ULONG tag, LONG& out) const {
    return ReadProp(tag, [&](const VmSPropValue& v) { return v.GetLong(out); });
  }

  HRESULT GetProp(ULONG tag, bool& out) const {
    return ReadProp(tag, [&](const VmSPropValue& v) -> HRESULT {
      if (!v.Get() || PROP_TYPE(v->ulPropTag) != PT_BOOLEAN) return E_FAIL;
      out = v->Value.b != 0;
      return S_OK;
    });
  }

  // Writes one text property; the caller saves.
  HRESULT SetProp(ULONG tag, const std::string& text) {
    LPMAPIPROP prop = Prop();
    if (!prop) return E_FAIL;
    SPropValue v;
    std::memset(&v, 0, sizeof(v));
    v.ulPropTag = tag;
    v.dwAlignPad = 0;
    v.Value.lpszA = const_cast<LPSTR>(text.c_str());
    return VmMAPIModule::Instance().HrSetOneProp(prop, &v);
  }

 private:
  LPMAPIPROP Prop() const { return static_cast<const T*>(this)->GetMAPIProp(); }

  // Reads one property into the holder (emptied first); an empty holder
  // object answers E_FAIL and leaves the value as it was.
  HRESULT ReadPropInto(ULONG tag, VmSPropValue& value) const {
    LPMAPIPROP prop = Prop();
    if (!prop) return E_FAIL;
    value.Free();
    return VmMAPIModule::Instance().HrGetOneProp(prop, tag, &value);
  }

  // Reads one property and lets take turn it into the caller's value and
  // the answer; a failed read answers its own result.
  template <class Take>
  HRESULT ReadProp(ULONG tag, Take take) const {
    VmSPropValue v;
    HRESULT hr = ReadPropInto(tag, v);
    if (FAILED(hr)) return hr;
    return take(v);
  }

  // A value was read and is no error column.
  static bool Present(const VmSPropValue& v) { return v.Get() && PROP_TYPE(v->ulPropTag) != PT_ERROR; }
};

template <class T, class I>
class VmMAPIContainerT {
 public:
  virtual ~VmMAPIContainerT() = default;

  // Opens an object inside this container and asks it for the out holder's
  // interface. An object of another kind leaves the out holder empty with a
  // success result, so callers test both.
  template <class Out>
  HRESULT OpenEntry(const SBinary& entryId, Out& out, ULONG flags) const {
    I* self = static_cast<const T*>(this)->p;
    if (!self) return E_FAIL;
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    HRESULT hr = self->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr, flags, &type, &unk);
    if (FAILED(hr)) {
      if (unk) unk->Release();
      return hr;
    }
    out = unk;
    if (unk) unk->Release();
    return hr;
  }
};
