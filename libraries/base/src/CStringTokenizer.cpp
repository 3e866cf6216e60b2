/*
 * Splits text at a set of delimiter characters and joins the pieces again, and turns string items,
 * given as text or resource id, into plain strings. Tokenize replaces the earlier tokens.
 */
#include "CStringTokenizer.h"

#include "VmHelpers.h"
#include "winsys.h"

std::string VmStringItem::Resolve() const { return m_isId ? Platform::LoadResString(m_id) : m_text; }

std::vector<std::string> MakeStringList(std::initializer_list<VmStringItem> items) {
  std::vector<std::string> list;
  list.reserve(items.size());
  for (const VmStringItem& item : items) list.push_back(item.Resolve());
  return list;
}

CStringTokenizer::CStringTokenizer(const std::string& text, const std::string& delimiters, bool trim)
    : m_trim(trim ? 1 : 0), m_delimiters(delimiters) {
  Tokenize(text);
}

void CStringTokenizer::Tokenize(const std::string& text) {
  m_tokens.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    // Each character of the delimiters separates by itself, and a run of them counts as one:
    // "/a//b" split at "/" gives "a" and "b".
    size_t start = text.find_first_not_of(m_delimiters, pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(m_delimiters, start);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(start, end - start);
    if (m_trim) token = TrimStr(token);
    if (token.empty()) break;
    m_tokens.push_back(token);
    pos = end;
  }
}

std::string CStringTokenizer::Join() const {
  // Joins with the first delimiter alone, so the original text need not come back: "/a//b" becomes
  // "a/b".
  return Join(m_delimiters.empty() ? std::string() : std::string(1, m_delimiters[0]));
}

std::string CStringTokenizer::Join(const std::string& separator) const {
  std::string result;
  for (size_t i = 0; i < m_tokens.size(); ++i) {
    if (m_tokens[i].empty()) continue;
    if (i != 0) result += separator;
    result += m_tokens[i];
  }
  return result;
}
