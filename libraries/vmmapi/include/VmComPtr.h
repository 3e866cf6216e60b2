// Smart COM pointers in the shape the library's holders are built on:
// CComPtr holds one counted reference; CComQIPtr additionally asks an
// assigned object for its own interface (QueryInterface) and holds the
// answer, or null.
#pragma once

#include <type_traits>
#include <utility>

#include "mapidefs.h"
#include "mapiguid.h"
#include "mapix.h"

// The interface id of each interface the holders keep.
template <class I>
struct VmIIDOf;
#define VM_DECLARE_IID(I, iid)                          \
  template <>                                           \
  struct VmIIDOf<I> {                                   \
    static const IID& Get() { return iid; }            \
  }
VM_DECLARE_IID(IUnknown, IID_IUnknown);
VM_DECLARE_IID(IMAPIProp, IID_IMAPIProp);
VM_DECLARE_IID(IMAPIContainer, IID_IMAPIContainer);
VM_DECLARE_IID(IMAPIFolder, IID_IMAPIFolder);
VM_DECLARE_IID(IMessage, IID_IMessage);
VM_DECLARE_IID(IAttach, IID_IAttachment);
VM_DECLARE_IID(IMsgStore, IID_IMsgStore);
VM_DECLARE_IID(IMAPITable, IID_IMAPITable);
VM_DECLARE_IID(IMAPISession, IID_IMAPISession);
VM_DECLARE_IID(IMAPIAdviseSink, IID_IMAPIAdviseSink);
VM_DECLARE_IID(IProfAdmin, IID_IProfAdmin);
VM_DECLARE_IID(IMsgServiceAdmin, IID_IMsgServiceAdmin);
VM_DECLARE_IID(IProfSect, IID_IProfSect);

template <class T>
class CComPtr {
 public:
  CComPtr() : p(nullptr) {}
  CComPtr(T* lp) : p(lp) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& other) : p(other.p) {
    if (p) p->AddRef();
  }
  CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~CComPtr() {
    if (p) p->Release();
  }
  CComPtr& operator=(T* lp) {
    if (lp) lp->AddRef();
    T* old = p;
    p = lp;
    if (old) old->Release();
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != &other) {
      T* old = p;
      p = other.p;
      other.p = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  operator T*() const { return p; }
  T* operator->() const { return p; }
  // The address of the held pointer for an out-parameter; the holder must be
  // empty (a held reference would be overwritten without a Release).
  T** operator&() { return &p; }
  bool operator!() const { return p == nullptr; }
  void Release() {
    T* old = p;
    p = nullptr;
    if (old) old->Release();
  }
  void Attach(T* lp) {
    if (p) p->Release();
    p = lp;
  }
  T* Detach() {
    T* r = p;
    p = nullptr;
    return r;
  }

  T* p;
};

template <class T, const IID* piid = nullptr>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  CComQIPtr(T* lp) : CComPtr<T>(lp) {}
  CComQIPtr(const CComQIPtr& other) : CComPtr<T>(other.p) {}
  CComQIPtr(IUnknown* unk) { Query(unk); }
  template <class U>
    requires(!std::is_same_v<U, T> && !std::is_same_v<U, IUnknown>)
  CComQIPtr(U* unk) {
    Query(unk);
  }
  CComQIPtr& operator=(T* lp) {
    CComPtr<T>::operator=(lp);
    return *this;
  }
  CComQIPtr& operator=(const CComQIPtr& other) {
    CComPtr<T>::operator=(other.p);
    return *this;
  }
  // Assigning another interface asks the object for T.
  template <class U>
    requires(!std::is_same_v<U, T>)
  CComQIPtr& operator=(U* unk) {
    Query(unk);
    return *this;
  }

 private:
  template <class U>
  void Query(U* unk) {
    T* q = nullptr;
    if (unk) {
      const IID& iid = piid ? *piid : VmIIDOf<T>::Get();
      if (FAILED(unk->QueryInterface(iid, reinterpret_cast<void**>(&q)))) q = nullptr;
    }
    this->Attach(q);
  }
};
