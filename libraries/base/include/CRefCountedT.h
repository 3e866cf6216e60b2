// Intrusive reference counting: the count lives in the object, which deletes
// itself when the last holder lets go.
#pragma once

#include "winsys.h"

// Thread models, passed as template arguments.
struct FreeThreadedModel {
  static LONG Increment(volatile LONG* p) { return InterlockedIncrement(p); }
  static LONG Decrement(volatile LONG* p) { return InterlockedDecrement(p); }
};

struct SingleThreadedModel {
  static LONG Increment(volatile LONG* p) {
    LONG v = *p + 1;
    *p = v;
    return v;
  }
  static LONG Decrement(volatile LONG* p) {
    LONG v = *p - 1;
    *p = v;
    return v;
  }
};

template <class Model = FreeThreadedModel>
class CRefCountedT {
 public:
  typedef Model ThreadModel;

  CRefCountedT() : m_refCount(0) {}
  // A copy is a new object: it starts without holders.
  CRefCountedT(const CRefCountedT&) : m_refCount(0) {}
  CRefCountedT& operator=(const CRefCountedT&) { return *this; }
  virtual ~CRefCountedT() = default;

  LONG AddRef() { return Model::Increment(&m_refCount); }

  // Only the decrement that reaches 0 sees 0, so exactly one thread deletes.
  LONG Release() {
    LONG n = Model::Decrement(&m_refCount);
    if (n == 0) delete this;
    return n;
  }

  // For diagnostics and for holders that must know whether the object is
  // shared by counted pointers at all (a count of 0 means "not held").
  LONG GetRefCount() const { return __atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST); }

 private:
  volatile LONG m_refCount;
};
