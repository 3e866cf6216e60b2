// The owning pointer over an intrusively counted object.
#pragma once

#include <cstddef>
#include <utility>

template <class T>
class CRefCountPtr {
 public:
  CRefCountPtr() : m_p(nullptr) {}
  CRefCountPtr(std::nullptr_t) : m_p(nullptr) {}
  CRefCountPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CRefCountPtr(const CRefCountPtr& other) : m_p(other.m_p) {
    if (m_p) m_p->AddRef();
  }
  CRefCountPtr(CRefCountPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  template <class U>
  CRefCountPtr(const CRefCountPtr<U>& other) : m_p(other.Get()) {
    if (m_p) m_p->AddRef();
  }
  virtual ~CRefCountPtr() {
    if (m_p) m_p->Release();
  }

  // AddRef the new pointer before releasing the old one, so assigning the
  // pointer already held never frees it.
  CRefCountPtr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
    return *this;
  }
  CRefCountPtr& operator=(const CRefCountPtr& other) { return *this = other.m_p; }
  CRefCountPtr& operator=(CRefCountPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  template <class U>
  CRefCountPtr& operator=(const CRefCountPtr<U>& other) {
    return *this = static_cast<T*>(other.Get());
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  operator T*() const { return m_p; }
  bool IsNull() const { return m_p == nullptr; }
  void Release() { *this = nullptr; }

  // Hands the reference to the caller without releasing it.
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  T* m_p;
};
