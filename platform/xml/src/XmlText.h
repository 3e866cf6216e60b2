// UTF-8 (libxml2's text) to and from UTF-16 (the interfaces' text).
#pragma once

#include "oleauto.h"
#include "textconv.h"

#include <string>

namespace xmllayer {
inline std::string ToUtf8(const char16_t* text, size_t length) { return Platform::Utf16ToUtf8(text, length); }
inline std::string ToUtf8(const std::u16string& text) { return Platform::Utf16ToUtf8(text); }
// Text that is all ASCII (names, numbers, most of a feed) is widened in
// place; the rest goes through the checked converter.
inline std::u16string FromUtf8(const char* text, size_t length) {
  std::u16string out(length, u'\0');
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return Platform::Utf8ToUtf16(text, length);
    out[i] = static_cast<char16_t>(c);
  }
  return out;
}
inline std::u16string FromUtf8(const char* text) { return text ? FromUtf8(text, std::char_traits<char>::length(text)) : std::u16string(); }
std::u16string FromBstr(BSTR text);
HRESULT ToBstr(const std::u16string& text, BSTR* out);
}  // namespace xmllayer
