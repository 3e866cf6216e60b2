// The common IUnknown of a single-interface object: QueryInterface answers
// IID_IUnknown and each listed interface id with the one interface pointer,
// the count is atomic and starts at 1 for the creator's reference, and the
// last Release deletes the object.
//
//   class MyStream final : public ComObject<IStream, IID_IStream, IID_ISequentialStream> { ... };
//
// Objects whose QueryInterface depends on state, that aggregate, or whose
// lifetime is tied to another object write their own IUnknown instead.
#pragma once

#include <atomic>

#include "unknwn.h"

template <class Interface, const IID&... Iids>
class ComObject : public Interface {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == Iids) || ...)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};
