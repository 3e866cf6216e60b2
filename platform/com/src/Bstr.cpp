// BSTR allocation: a 32-bit byte count, the characters, a zero character.
#include "oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
// Keeps a block's total size far below what a 32-bit count can describe.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

BSTR AllocBytes(const void* data, UINT byteLength) {
  if (byteLength > kMaxBytes) return nullptr;
  // Room for the count, the bytes, an odd byte's partner and the terminator.
  auto* block = static_cast<char*>(std::malloc(kPrefix + byteLength + 4));
  if (!block) return nullptr;
  uint32_t count = byteLength;
  std::memcpy(block, &count, kPrefix);
  char* text = block + kPrefix;
  if (data) {
    std::memcpy(text, data, byteLength);
  } else {
    std::memset(text, 0, byteLength);
  }
  std::memset(text + byteLength, 0, 4);
  return reinterpret_cast<BSTR>(text);
}

size_t Length(const OLECHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = Length(text);
  if (n > kMaxBytes / 2) return nullptr;
  return AllocBytes(text, static_cast<UINT>(n * 2));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > kMaxBytes / 2) return nullptr;
  return AllocBytes(text, length * 2);
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) { return AllocBytes(bytes, length); }

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(reinterpret_cast<char*>(bstr) - kPrefix);
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<char*>(bstr) - kPrefix, kPrefix);
  return count;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
  if (!bstr) return FALSE;
  // text may point into the old string: copy before freeing.
  BSTR fresh = SysAllocStringLen(text, length);
  if (!fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!bstr) return FALSE;
  if (!text) {
    SysFreeString(*bstr);
    *bstr = nullptr;
    return TRUE;
  }
  size_t n = Length(text);
  if (n > kMaxBytes / 2) return FALSE;
  return SysReAllocStringLen(bstr, text, static_cast<UINT>(n));
}
