// Small text helpers of the wizard pages.
#pragma once

#include <string>
#include <vector>

namespace WizardText {

// White space stripped from both ends.
std::string Trim(const std::string& text);
// Equal ignoring ASCII case.
bool EqualNoCase(const std::string& a, const std::string& b);
// The combo box's select-string search: the index of the first entry that
// begins with the text, case ignored; -1 when none or the text is empty.
int SelectString(const std::vector<std::string>& entries, const std::string& text);

}  // namespace WizardText
