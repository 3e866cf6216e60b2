/*
 * Converts between counted BSTRs and std::u16string; embedded nulls survive, and a null BSTR reads
 * as empty text.
 */
#include "XmlText.h"

namespace xmllayer {

std::u16string FromBstr(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

HRESULT ToBstr(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace xmllayer
