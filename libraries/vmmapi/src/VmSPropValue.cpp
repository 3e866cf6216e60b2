/*
 * Wraps property values, rows and tag lists of MAPI so that their memory is released with the
 * object. Values and row sets come from MAPI and go back through VmMAPIModule, whereas tag arrays
 * are allocated and freed on the C heap. The two kinds of memory must not be mixed.
 */
#include "VmSPropValue.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>

#include "VmMAPIModule.h"

// ---------------------------------------------------------------- text
std::string VmWideToNarrow(const WCHAR* text) {
  // The length is counted in UTF-16 units up to the terminating null, so a character outside the
  // basic plane counts as two. Null gives an empty string.
  return text ? Platform::Utf16ToUtf8(text, std::char_traits<char16_t>::length(text)) : std::string();
}

// ---------------------------------------------------------------- VmSPropValue
VmSPropValue::~VmSPropValue() { Free(); }

void VmSPropValue::Free() {
  if (m_value) VmMAPIModule::Instance().MAPIFreeBuffer(m_value);
  // Nulling the pointer lets the destructor call this again after an explicit Free.
  m_value = nullptr;
}

// The low 16 bits of the tag give the type: 0x0037001E is 8-bit text and is copied unchanged,
// 0x0037001F is UTF-16 and is converted. A null string yields an empty text with S_OK; on E_FAIL
// out is not touched.
HRESULT VmSPropValue::GetString(std::string& out) const {
  if (!m_value) return E_FAIL;
  switch (PROP_TYPE(m_value->ulPropTag)) {
    case PT_STRING8:
      out = m_value->Value.lpszA ? m_value->Value.lpszA : "";
      return S_OK;
    case PT_UNICODE:
      out = VmWideToNarrow(m_value->Value.lpszW);
      return S_OK;
    default:
      return E_FAIL;
  }
}

HRESULT VmSPropValue::GetLong(LONG& out) const {
  if (IsValid()) out = m_value->Value.l;
  return S_OK;
}

// ---------------------------------------------------------------- VmSRowSet
VmSRowSet::~VmSRowSet() { Free(); }

void VmSRowSet::Free() {
  // FreeProws releases the property arrays of the rows as well as the set itself.
  if (m_rows) VmMAPIModule::Instance().FreeProws(m_rows);
  m_rows = nullptr;
}

// ---------------------------------------------------------------- VmSRow
LPSPropValue VmSRow::FindProp(ULONG tag) const {
  for (ULONG i = 0; m_row.lpProps && i < m_row.cValues; ++i)
    if (m_row.lpProps[i].ulPropTag == tag) return &m_row.lpProps[i];
  return nullptr;
}

// ---------------------------------------------------------------- VmSPropTagArray
VmSPropTagArray::VmSPropTagArray(ULONG count) { Make(count); }

VmSPropTagArray::VmSPropTagArray(const VmSPropTagArray& other) { *this = other.m_block; }

VmSPropTagArray& VmSPropTagArray::operator=(const VmSPropTagArray& other) {
  if (this != &other) *this = other.m_block;
  return *this;
}

// The old block is freed before other is read, so other must not lie inside it. Null leaves no
// block at all, unlike a count of 0.
VmSPropTagArray& VmSPropTagArray::operator=(const SPropTagArray* other) {
  if (other == m_block) return *this;
  std::free(m_block);
  m_block = nullptr;
  if (other) {
    Make(other->cValues);
    if (m_block) std::memcpy(m_block->aulPropTag, other->aulPropTag, other->cValues * sizeof(ULONG));
  }
  return *this;
}

VmSPropTagArray::~VmSPropTagArray() { std::free(m_block); }

// Overwrites m_block without freeing it, so the caller has to release the old block first. A count
// of 0 still allocates room for one tag but reports none, and new tags start as zero.
void VmSPropTagArray::Make(ULONG count) {
  size_t size = CbNewSPropTagArray(count ? count : 1);
  m_block = static_cast<LPSPropTagArray>(std::calloc(1, size));
  if (!m_block) throw std::bad_alloc();
  m_block->cValues = count;
}
