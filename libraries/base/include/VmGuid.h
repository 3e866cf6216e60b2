// A GUID value: item ids and folder-association ids.
#pragma once

#include <string>

#include "wintypes.h"

class VmMemoryArchive;

class VmGuid {
 public:
  struct NullTag {};
  static constexpr NullTag Null{};

  // A new unique value.
  VmGuid();
  // All zero.
  explicit VmGuid(NullTag);
  VmGuid(const GUID& guid) : m_guid(guid) {}
  VmGuid(const VmGuid&) = default;
  VmGuid& operator=(const VmGuid&) = default;
  virtual ~VmGuid() = default;

  // Registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
  std::string ToString() const;
  // Reads the registry form, with or without braces, either case; false (and
  // the value unchanged) for anything else.
  bool FromString(const std::string& text);

  bool IsNull() const;
  const GUID& Get() const { return m_guid; }
  GUID& Get() { return m_guid; }

  // Archive form: the int item 1, then the 16 bytes.
  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

  // Byte-wise order of the 16 bytes as they lie in memory.
  friend bool operator<(const VmGuid& a, const VmGuid& b);
  friend bool operator==(const VmGuid& a, const VmGuid& b) { return IsEqualGUID(a.m_guid, b.m_guid); }
  friend bool operator!=(const VmGuid& a, const VmGuid& b) { return !(a == b); }

 private:
  GUID m_guid;
};
