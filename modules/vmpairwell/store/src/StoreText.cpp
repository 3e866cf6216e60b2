#include "StoreText.h"

#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>

namespace StoreText {
namespace {
// A private UTF-8 locale, so that the process's own locale never matters.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence at text[i]; a byte that starts no valid
// sequence stands for itself, so any byte string can be compared.
char32_t Decode(const std::string& text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t cp = c;
  if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
  else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
  else if (c >= 0xC2 && c < 0xE0) { extra = 1; cp = c & 0x1F; }
  if (extra == 0 || i + extra >= text.size()) {
    ++i;
    return c;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += extra + 1;
  return cp;
}

char32_t Lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = Utf8Locale();
  if (!loc) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}
}  // namespace

int CompareNoCase(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = Lower(Decode(a, i));
    char32_t cb = Lower(Decode(b, j));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string Trim(const std::string& text) {
  const char* ws = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(ws);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}
}  // namespace StoreText
