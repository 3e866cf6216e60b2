// A binary value that owns its bytes (entry ids above all), with the
// upper-case hexadecimal text form in which entry ids are kept and sent.
#pragma once

#include <string>

#include "mapidefs.h"

class VmSBinary : public SBinary {
 public:
  VmSBinary();
  explicit VmSBinary(const char* text);
  VmSBinary(ULONG count, const BYTE* bytes);
  VmSBinary(const SBinary& other);
  VmSBinary(const VmSBinary& other);
  virtual ~VmSBinary();

  VmSBinary& operator=(const VmSBinary& other);
  VmSBinary& operator=(const SBinary& other);
  VmSBinary& operator=(const char* text);

  virtual void Clear();
  void Assign(const SBinary& other);
  bool IsEqual(const SBinary& other) const;
  bool IsValid() const { return cb != 0 && lpb != nullptr; }
  // Two upper-case digits per byte, no separators.
  std::string ToHexString() const;
  // Reads hexadecimal text of either letter case; a text with any other
  // character leaves the value empty. Texts of 0 or 1 characters change
  // nothing; an odd last character is ignored.
  void FromHexString(const char* text);

  LPENTRYID AsEntryID() const { return reinterpret_cast<LPENTRYID>(lpb); }
  bool operator<(const VmSBinary& other) const;
  bool operator==(const VmSBinary& other) const { return IsEqual(other); }
};
