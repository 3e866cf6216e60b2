// Type lists and the class factory that turns a type id read from an archive
// back into an object of the listed class with that id.
#pragma once

#include "CRefCountPtr.h"
#include "VmMemoryArchive.h"

namespace TL {

struct CNullType {};

template <class H, class T>
struct CTypeListT {
  typedef H Head;
  typedef T Tail;
};

// CTypeListOf<A, B, C> is CTypeListT<A, CTypeListT<B, CTypeListT<C, CNullType>>>.
template <class... Ts>
struct CTypeListOf;
template <>
struct CTypeListOf<> {
  typedef CNullType Type;
};
template <class H, class... Ts>
struct CTypeListOf<H, Ts...> {
  typedef CTypeListT<H, typename CTypeListOf<Ts...>::Type> Type;
};

// Every listed class has a default constructor, derives from Base and names
// its id as the static member TypeId.
template <class TList, class Base, class Key = long>
class CClassFactoryT {
 public:
  typedef Base BaseType;

  // A new object of the class with that id (count 0), or null.
  static Base* Create(Key id) { return CreateFrom(id, static_cast<TList*>(nullptr)); }

  static bool Knows(Key id) { return KnowsFrom(id, static_cast<TList*>(nullptr)); }

  // Reads the type id item at the cursor, creates the class of that id and
  // lets it read the rest of the archive. Null when the id item is missing or
  // no listed class has that id. A failing Deserialize frees the object and
  // lets the error through.
  static CRefCountPtr<Base> CreateObject(VmMemoryArchive& ar) {
    if (ar.GetLeft() < 8) return nullptr;
    int32_t id = 0;
    DWORD before = ar.GetPosition();
    ar.ReadInt(id);
    if (ar.GetPosition() != before + 8) return nullptr;  // not an int item
    CRefCountPtr<Base> object = Create(static_cast<Key>(id));
    if (!object) return nullptr;
    object->Deserialize(ar);
    return object;
  }

 private:
  static Base* CreateFrom(Key, CNullType*) { return nullptr; }
  template <class H, class T>
  static Base* CreateFrom(Key id, CTypeListT<H, T>*) {
    if (static_cast<Key>(H::TypeId) == id) return new H();
    return CreateFrom(id, static_cast<T*>(nullptr));
  }
  static bool KnowsFrom(Key, CNullType*) { return false; }
  template <class H, class T>
  static bool KnowsFrom(Key id, CTypeListT<H, T>*) {
    return static_cast<Key>(H::TypeId) == id || KnowsFrom(id, static_cast<T*>(nullptr));
  }
};

}  // namespace TL
