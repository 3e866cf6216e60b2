// The common shape of the interface holders: one counted reference to one
// interface, empty by default; copies share the object.
#pragma once

#include "VmIMAPIPropT.h"

// Body of a holder class for interface I; the class must itself derive from CComQIPtr<I>, since
// the constructors and assignments forward to Base. Copies pass on the raw pointer, so the new
// holder takes its own reference and the object lives until the last one lets go. An I* is stored
// as it is, while another interface pointer picks the IUnknown overload and goes through
// QueryInterface. Notes inside the macro need the block form: a line comment would swallow the
// continued lines after it.
#define VM_MAPI_HOLDER_BODY(Holder, I)                                                \
 public:                                                                              \
  typedef CComQIPtr<I> Base;                                                          \
  Holder() = default;                                                                 \
  Holder(I* lp) : Base(lp) {}                                                         \
  Holder(const CComPtr<I>& lp) : Base(lp.p) {}                                        \
  Holder(const Holder& other) : Base(other.p) {}                                      \
  Holder& operator=(const Holder& other) {                                            \
    Base::operator=(other.p);                                                         \
    return *this;                                                                     \
  }                                                                                   \
  Holder& operator=(I* lp) {                                                          \
    Base::operator=(lp);                                                              \
    return *this;                                                                     \
  }                                                                                   \
  /* Any other object is asked for I. */                                              \
  Holder& operator=(IUnknown* unk) {                                                  \
    Base::operator=(unk);                                                             \
    return *this;                                                                     \
  }                                                                                   \
  bool IsEmpty() const { return this->p == nullptr; }                                 \
  I* GetInterface() const { return this->p; }

#define VM_MAPI_PROP_HOLDER_BODY(Holder, I) \
  VM_MAPI_HOLDER_BODY(Holder, I)            \
  LPMAPIPROP GetMAPIProp() const { return static_cast<LPMAPIPROP>(this->p); }
