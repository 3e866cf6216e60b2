// The path text of a pair in the folder views: the local display names from
// the tree root down to the pair, joined by backslashes.
#pragma once

#include <string>

namespace UI {

// Appends one name: a backslash goes before it unless the text is empty or
// already ends in a slash or backslash; an empty name adds nothing.
void AppendFolderName(std::string& text, const std::string& name);

}  // namespace UI
