/*
 * Keeps lists of property tags, some of them known only by a property set GUID plus a number or
 * name. Each CPropTag owns a deep copy of such a descriptor. ResolveNamedTags asks a MAPI object
 * for the ids and stores the finished tags, and ToSPropTagArray then copies the tags in list
 * order, so resolving has to come first.
 */
#include "CMAPITagsArray.h"

#include <cstdarg>
#include <cstring>
#include <algorithm>
#include <memory>

#include "VmMAPIModule.h"

namespace {

// Returns a terminated copy to be released with delete[]; a null source gives an empty string.
LPWSTR CopyWide(const WCHAR* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  auto* p = new WCHAR[n + 1];
  for (size_t i = 0; i < n; ++i) p[i] = s[i];
  p[n] = 0;
  return p;
}

}  // namespace

CPropTag::CPropTag(ULONG tag, LONG aux) : m_tag(tag), m_aux(aux) {}

// Describes the property by number; the real tag is set later by ResolveNamedTags.
CPropTag::CPropTag(const GUID& propSet, LONG id, ULONG propType, LONG aux) : m_aux(aux) {
  m_named = new VmNamedPropDesc{};
  m_named->lpguid = new GUID(propSet);
  m_named->ulKind = MNID_ID;
  m_named->Kind.lID = id;
  m_named->propType = static_cast<SHORT>(propType);
}

CPropTag::CPropTag(const GUID& propSet, const std::u16string& name, ULONG propType, LONG aux) : m_aux(aux) {
  m_named = new VmNamedPropDesc{};
  m_named->lpguid = new GUID(propSet);
  m_named->ulKind = MNID_STRING;
  m_named->Kind.lpwstrName = CopyWide(name.c_str());
  m_named->propType = static_cast<SHORT>(propType);
}

CPropTag::CPropTag(const CPropTag& other) { CopyFrom(other); }

CPropTag& CPropTag::operator=(const CPropTag& other) {
  // Without this test, self-assignment would destroy the descriptor before copying it.
  if (this != &other) {
    Destroy();
    CopyFrom(other);
  }
  return *this;
}

CPropTag::~CPropTag() { Destroy(); }

// Overwrites m_named without freeing it, so the target must be new or already destroyed.
void CPropTag::CopyFrom(const CPropTag& other) {
  m_tag = other.m_tag;
  m_aux = other.m_aux;
  m_named = nullptr;
  if (!other.m_named) return;
  // The struct copy brings over the kind, type and numeric id, but also the other object's
  // pointers. These are replaced by copies, or both destructors would free the same memory.
  m_named = new VmNamedPropDesc(*other.m_named);
  m_named->lpguid = other.m_named->lpguid ? new GUID(*other.m_named->lpguid) : nullptr;
  if (m_named->ulKind == MNID_STRING) m_named->Kind.lpwstrName = CopyWide(other.m_named->Kind.lpwstrName);
}

void CPropTag::Destroy() {
  if (m_named) {
    delete m_named->lpguid;
    // Kind is a union: for MNID_ID it holds a number, which must not be deleted.
    if (m_named->ulKind == MNID_STRING) delete[] m_named->Kind.lpwstrName;
    delete m_named;
    m_named = nullptr;
  }
  m_tag = 0;
}

// Expects exactly count pointers to CPropTag, since the compiler cannot check variadic arguments.
// The objects are copied and null pointers skipped, so the list may be shorter than count.
CMAPITagsArray::CMAPITagsArray(int count, ...) {
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) {
    const CPropTag* t = va_arg(args, const CPropTag*);
    if (t) push_back(*t);
  }
  va_end(args);
}

VmSPropTagArray CMAPITagsArray::ToSPropTagArray() const {
  VmSPropTagArray out(static_cast<ULONG>(size()));
  for (size_t i = 0; i < size(); ++i) out->aulPropTag[i] = (*this)[i].GetTag();
  return out;
}

HRESULT CMAPITagsArray::ResolveNamedTags(LPMAPIPROP prop, bool create) {
  // Maps the k-th name asked for to its place in the list: with named tags at 1 and 4, answer 0
  // goes to 1 and answer 1 to 4.
  std::vector<size_t> positions;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i].GetNamedProp()) positions.push_back(i);
  if (positions.empty()) return S_OK;
  if (!prop) return E_INVALIDARG;

  // Records share the descriptors' GUIDs and names.
  std::vector<MAPINAMEID> names(positions.size());
  // The names vector has its full size already, so the addresses stored here stay valid.
  std::vector<LPMAPINAMEID> pointers(positions.size());
  for (size_t k = 0; k < positions.size(); ++k) {
    const VmNamedPropDesc* d = (*this)[positions[k]].GetNamedProp();
    names[k].lpguid = d->lpguid;
    names[k].ulKind = d->ulKind;
    if (d->ulKind == MNID_STRING) names[k].Kind.lpwstrName = d->Kind.lpwstrName;
    else names[k].Kind.lID = d->Kind.lID;
    pointers[k] = &names[k];
  }
  LPSPropTagArray tags = nullptr;
  HRESULT hr = prop->GetIDsFromNames(static_cast<ULONG>(pointers.size()), pointers.data(),
                                     create ? MAPI_CREATE : 0, &tags);
  // A warning for partly found names is not a failure: the tags are still processed and the caller
  // gets the warning back.
  if (FAILED(hr)) {
    if (tags) VmMAPIModule::Instance().MAPIFreeBuffer(tags);
    return hr;
  }
  if (tags) {
    size_t n = std::min<size_t>(positions.size(), tags->cValues);
    for (size_t k = 0; k < n; ++k) {
      // For example, 0x80050000 with a PT_LONG descriptor (3) becomes 0x80050003. The cast to
      // USHORT keeps a negative SHORT from spilling into the id half.
      CPropTag& t = (*this)[positions[k]];
      // The returned tags carry no type; the descriptor gives it.
      t.SetTag(CHANGE_PROP_TYPE(tags->aulPropTag[k], static_cast<USHORT>(t.GetNamedProp()->propType)));
    }
    VmMAPIModule::Instance().MAPIFreeBuffer(tags);
  }
  return hr;
}
