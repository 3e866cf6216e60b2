// A vector of counted pointers: copying it adds a reference to every element,
// destroying it releases each element once.
#pragma once

#include <vector>

#include "CRefCountPtr.h"

template <class T>
class CRefCountedVector : public std::vector<CRefCountPtr<T>> {
 public:
  using std::vector<CRefCountPtr<T>>::vector;
  CRefCountedVector() = default;
  CRefCountedVector(const CRefCountedVector&) = default;
  CRefCountedVector(CRefCountedVector&&) = default;
  CRefCountedVector& operator=(const CRefCountedVector&) = default;
  CRefCountedVector& operator=(CRefCountedVector&&) = default;
  virtual ~CRefCountedVector() = default;
};
