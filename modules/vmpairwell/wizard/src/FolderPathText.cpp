/*
 * Joins folder names into a path, adding a backslash where no separator ends the text.
 */
#include "FolderPathText.h"

namespace UI {

void AppendFolderName(std::string& text, const std::string& name) {
  if (name.empty()) return;
  if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
  text += name;
}

}  // namespace UI
