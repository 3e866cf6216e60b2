// Property tags that may name a named property, and arrays of them that
// resolve their names against a MAPI object.
#pragma once

#include <string>
#include <vector>

#include "VmSPropValue.h"
#include "mapidefs.h"

// The first three fields have the layout of MAPINAMEID, so the descriptor can
// be handed to MAPI as one.
struct VmNamedPropDesc {
  LPGUID lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
  SHORT propType;  // the type the tag receives when the name is resolved
};

class CPropTag {
 public:
  CPropTag(ULONG tag = 0, LONG aux = 0);
  // A named property by number or by name in a property set.
  CPropTag(const GUID& propSet, LONG id, ULONG propType, LONG aux = 0);
  CPropTag(const GUID& propSet, const std::u16string& name, ULONG propType, LONG aux = 0);
  CPropTag(const CPropTag& other);
  CPropTag& operator=(const CPropTag& other);
  virtual ~CPropTag();

  ULONG GetTag() const { return m_tag; }
  void SetTag(ULONG tag) { m_tag = tag; }
  const VmNamedPropDesc* GetNamedProp() const { return m_named; }
  LONG GetAux() const { return m_aux; }

 private:
  void CopyFrom(const CPropTag& other);
  void Destroy();

  ULONG m_tag = 0;
  VmNamedPropDesc* m_named = nullptr;
  LONG m_aux = 0;
};

class CMAPITagsArray : public std::vector<CPropTag> {
 public:
  CMAPITagsArray() = default;
  // count tags, each given as a pointer to a CPropTag, copied in order.
  CMAPITagsArray(int count, ...);
  CMAPITagsArray(const CMAPITagsArray&) = default;
  CMAPITagsArray& operator=(const CMAPITagsArray&) = default;
  virtual ~CMAPITagsArray() = default;

  VmSPropTagArray ToSPropTagArray() const;
  HRESULT ResolveNamedTags(LPMAPIPROP prop, bool create);
};
