// Texts of the program's string table used by the store model, with the
// program's own wording as the fallback when the table lacks the id.
#pragma once

#include <string>

#include "winsys.h"

namespace StoreMapiText {
inline std::string Resource(UINT id, const char* fallback) {
  std::string text = Platform::LoadResString(id);
  return text.empty() ? std::string(fallback) : text;
}
}  // namespace StoreMapiText
