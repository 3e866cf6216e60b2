// Holders of what MAPI allocates for its callers: one property value, a row
// set, a row copied out of a row set, and a property-tag array.
#pragma once

#include <string>

#include "mapidefs.h"
#include "textconv.h"

class VmSPropValue {
 public:
  VmSPropValue() = default;
  explicit VmSPropValue(LPSPropValue value) : m_value(value) {}
  VmSPropValue(const VmSPropValue&) = delete;
  VmSPropValue& operator=(const VmSPropValue&) = delete;
  virtual ~VmSPropValue();

  void Free();
  bool IsValid() const { return m_value && PROP_TYPE(m_value->ulPropTag) != PT_ERROR; }
  HRESULT GetString(std::string& out) const;
  HRESULT GetLong(LONG& out) const;
  LPSPropValue Get() const { return m_value; }
  LPSPropValue operator->() const { return m_value; }
  LPSPropValue* operator&() { return &m_value; }

 private:
  LPSPropValue m_value = nullptr;
};

class VmSRowSet {
 public:
  VmSRowSet() = default;
  VmSRowSet(const VmSRowSet&) = delete;
  VmSRowSet& operator=(const VmSRowSet&) = delete;
  virtual ~VmSRowSet();

  void Free();
  bool IsValid() const { return m_rows != nullptr; }
  LPSRowSet Get() const { return m_rows; }
  LPSRowSet operator->() const { return m_rows; }
  LPSRowSet* operator&() { return &m_rows; }

 private:
  LPSRowSet m_rows = nullptr;
};

class VmSRow {
 public:
  explicit VmSRow(const SRow& row) : m_row(row) {}
  virtual ~VmSRow() = default;
  // The first value whose tag equals the given one (type included), or null.
  LPSPropValue FindProp(ULONG tag) const;
  const SRow& Get() const { return m_row; }

 private:
  SRow m_row;
};

class VmSPropTagArray {
 public:
  explicit VmSPropTagArray(ULONG count = 0);
  VmSPropTagArray(const VmSPropTagArray& other);
  VmSPropTagArray& operator=(const VmSPropTagArray& other);
  VmSPropTagArray& operator=(const SPropTagArray* other);
  virtual ~VmSPropTagArray();

  LPSPropTagArray Get() const { return m_block; }
  LPSPropTagArray operator->() const { return m_block; }

 private:
  void Make(ULONG count);
  LPSPropTagArray m_block = nullptr;
};

// Narrow (UTF-8) text of a terminated wide value; empty for none.
// Platform::Utf8ToUtf16 (textconv.h) converts back.
std::string VmWideToNarrow(const WCHAR* text);
