// UTF-8 (libxml2's text) to and from UTF-16 (the interfaces' text).
#pragma once

#include "oleauto.h"
#include "textconv.h"

#include <string>

namespace xmllayer {
inline std::string ToUtf8(const char16_t* text, size_t length) { return Platform::Utf16ToUtf8(text, length); }
inline std::string ToUtf8(const std::u16string& text) { return Platform::Utf16ToUtf8(text); }
inline std::u16string FromUtf8(const char* text, size_t length) { return Platform::Utf8ToUtf16(text, length); }
inline std::u16string FromUtf8(const char* text) { return text ? FromUtf8(text, std::char_traits<char>::length(text)) : std::u16string(); }
std::u16string FromBstr(BSTR text);
HRESULT ToBstr(const std::u16string& text, BSTR* out);
}  // namespace xmllayer
