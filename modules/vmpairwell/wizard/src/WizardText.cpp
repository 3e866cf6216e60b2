/*
 * Byte-wise string helpers that trim blanks, compare without regard to case and look up a list
 * entry by its beginning.
 */
#include "WizardText.h"

#include <cctype>

namespace WizardText {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Returns the first entry that starts with the text: for entries "Notes" and "Inbox", the text
// "in" gives 1.
int SelectString(const std::vector<std::string>& entries, const std::string& text) {
  // An empty text is a prefix of every entry and would otherwise pick entry 0.
  if (text.empty()) return -1;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].size() >= text.size() && EqualNoCase(entries[i].substr(0, text.size()), text))
      return static_cast<int>(i);
  return -1;
}

}  // namespace WizardText
