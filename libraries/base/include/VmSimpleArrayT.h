// A counted, fixed-size array (bytes of binary values, entry ids).
#pragma once

#include <cstring>

#include "CRefCountedT.h"

// Holds a heap block of elements with its count and deletes it with the object. Assign and both
// constructors go through Resize, which frees the old block first, so a pointer from GetData is
// dead after either call and Assign must not be given the array's own data. Elements are copied
// bytewise, so T must be trivially copyable. A count of zero leaves a null pointer.
template <class T>
class VmSimpleArrayT : public CRefCountedT<SingleThreadedModel> {
 public:
  explicit VmSimpleArrayT(DWORD count = 0) { Resize(count); }
  VmSimpleArrayT(const T* data, DWORD count) { Assign(data, count); }
  VmSimpleArrayT(const VmSimpleArrayT&) = delete;
  VmSimpleArrayT& operator=(const VmSimpleArrayT&) = delete;
  ~VmSimpleArrayT() override { Free(); }

  void Assign(const T* data, DWORD count) {
    Resize(count);
    if (count && data) std::memcpy(m_data, data, sizeof(T) * count);
  }

  // The old contents are not kept.
  void Resize(DWORD count) {
    Free();
    if (count) {
      m_data = new T[count]();
      m_count = count;
    }
  }

  T* GetData() const { return m_data; }
  DWORD GetCount() const { return m_count; }

 private:
  void Free() {
    delete[] m_data;
    m_data = nullptr;
    m_count = 0;
  }

  T* m_data = nullptr;
  DWORD m_count = 0;
};

typedef VmSimpleArrayT<unsigned char> VmByteArray;
