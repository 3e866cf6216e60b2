// Text helpers of the store model: names of computers and partnerships are
// compared without regard to case, letters beyond ASCII included (UTF-8).
#pragma once

#include <string>

namespace StoreText {
// <0, 0, >0 as for strcmp, on the lower-cased texts.
int CompareNoCase(const std::string& a, const std::string& b);
inline bool EqualNoCase(const std::string& a, const std::string& b) { return CompareNoCase(a, b) == 0; }
// White space removed at both ends.
std::string Trim(const std::string& text);

// Ordering of names that differ only in letter case as one key.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareNoCase(a, b) < 0; }
};
}  // namespace StoreText
