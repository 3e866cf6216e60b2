// UTF-8 <-> UTF-16 conversion, the one converter every layer uses.
//
// Well-formed text converts exactly. Ill-formed input never fails: each
// unpaired surrogate becomes U+FFFD, and each maximal subpart of an ill-formed
// UTF-8 sequence (a truncated sequence, an overlong form, an encoded surrogate,
// a value beyond U+10FFFF, a stray byte) becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>

namespace Platform {

std::string Utf16ToUtf8(const char16_t* s, size_t n);
std::string Utf16ToUtf8(const std::u16string& s);
std::u16string Utf8ToUtf16(const char* s, size_t n);
std::u16string Utf8ToUtf16(const std::string& s);

}  // namespace Platform
