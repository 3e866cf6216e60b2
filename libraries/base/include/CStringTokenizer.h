// Splits a text at a set of delimiter characters and joins tokens again; also
// the typed string list (text items and string-table ids).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "wintypes.h"

// One item of a string list: a text, a string-table id (loaded from the
// program's string table, empty when missing) or nothing (an empty string).
class VmStringItem {
 public:
  VmStringItem(std::nullptr_t) {}
  VmStringItem(const char* text) : m_text(text ? text : "") {}
  VmStringItem(const std::string& text) : m_text(text) {}
  VmStringItem(UINT id) : m_isId(true), m_id(id) {}
  VmStringItem(int id) : m_isId(true), m_id(static_cast<UINT>(id)) {}

  bool IsId() const { return m_isId; }
  UINT GetId() const { return m_id; }
  // The text, or the loaded string of the id.
  std::string Resolve() const;

 private:
  bool m_isId = false;
  UINT m_id = 0;
  std::string m_text;
};

// The strings of the items, in order.
std::vector<std::string> MakeStringList(std::initializer_list<VmStringItem> items);

class CStringTokenizer {
 public:
  typedef std::vector<std::string>::const_iterator const_iterator;

  CStringTokenizer() = default;
  CStringTokenizer(const std::string& text, const std::string& delimiters, bool trim);
  // A ready list (for example from MakeStringList): empty delimiter set, no
  // trimming.
  explicit CStringTokenizer(const std::vector<std::string>& tokens) : m_tokens(tokens) {}

  // Delimiters before a token are skipped; a token runs to the next
  // delimiter; the first empty token (after trimming) ends the list.
  void Tokenize(const std::string& text);
  // Non-empty tokens joined by the separator (default: the first delimiter).
  std::string Join() const;
  std::string Join(const std::string& separator) const;

  const_iterator begin() const { return m_tokens.begin(); }
  const_iterator end() const { return m_tokens.end(); }
  size_t GetCount() const { return m_tokens.size(); }
  const std::string& operator[](size_t i) const { return m_tokens[i]; }
  const std::vector<std::string>& GetTokens() const { return m_tokens; }
  void Add(const std::string& token) { m_tokens.push_back(token); }

 private:
  std::vector<std::string> m_tokens;
  int32_t m_trim = 0;
  std::string m_delimiters;
};
