// A class that exists once per process, built on first use and destroyed at
// process exit in reverse order of creation.
#pragma once

#include <cstdlib>
#include <mutex>
#include <new>

#include "CRefCountedT.h"

namespace Patterns {

template <class T, class Model = FreeThreadedModel>
class CMeyersSingletonT : public CRefCountedT<Model> {
 public:
  // Every call takes the accessor's lock; the first builds the instance. A
  // constructor that throws leaves the instance unbuilt, so the next call
  // tries again.
  static T& Instance() {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (!s_built) {
      s_built = true;
      try {
        new (Storage()) T();
      } catch (...) {
        s_built = false;
        throw;
      }
      std::atexit(&Destroy);
    }
    return *reinterpret_cast<T*>(Storage());
  }

 protected:
  CMeyersSingletonT() = default;

 private:
  static std::recursive_mutex& Lock() {
    // Never destroyed: a thread that outlives static destruction may still
    // reach the accessor.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
  }
  static void* Storage() {
    alignas(T) static unsigned char storage[sizeof(T)];
    return storage;
  }
  static void Destroy() {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (s_built) {
      reinterpret_cast<T*>(Storage())->~T();
      s_built = false;
    }
  }

  static inline bool s_built = false;
};

}  // namespace Patterns
