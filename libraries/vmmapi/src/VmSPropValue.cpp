#include "VmSPropValue.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>

#include "VmMAPIModule.h"

// ---------------------------------------------------------------- text
std::string VmWideToNarrow(const WCHAR* text) {
  std::string out;
  if (!text) return out;
  for (const WCHAR* p = text; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // an unpaired surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string VmNarrowToWide(const std::string& text) {
  std::u16string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    uint32_t c = s[i];
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    bool ok = extra >= 0;
    if (ok && extra > 0) {
      c &= 0x3F >> extra;
      for (int k = 1; ok && k <= extra; ++k) {
        if (i + k >= n || (s[i + k] & 0xC0) != 0x80) ok = false;
        else c = (c << 6) | (s[i + k] & 0x3F);
      }
    }
    if (!ok) {
      out += u'\uFFFD';  // a broken sequence counts as one bad byte
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += extra + 1;
  }
  return out;
}

// ---------------------------------------------------------------- VmSPropValue
VmSPropValue::~VmSPropValue() { Free(); }

void VmSPropValue::Free() {
  if (m_value) VmMAPIModule::Instance().MAPIFreeBuffer(m_value);
  m_value = nullptr;
}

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

void VmSPropTagArray::Make(ULONG count) {
  size_t size = CbNewSPropTagArray(count ? count : 1);
  m_block = static_cast<LPSPropTagArray>(std::calloc(1, size));
  if (!m_block) throw std::bad_alloc();
  m_block->cValues = count;
}
