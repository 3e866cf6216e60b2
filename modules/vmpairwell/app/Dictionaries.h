// Lookup tables from numbers the engine reports to texts of the string table.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Dictionaries {

// Fills the "%s" places of a table text in order; the values go in as text,
// never as a format.
std::string FillText(const std::string& format, const std::vector<std::string>& values);

// The synchroniser's action index -> the folder list's action text.
class CSyncActionDictionary {
 public:
  CSyncActionDictionary();
  virtual ~CSyncActionDictionary() = default;
  // Empty when the key has no entry or its text is missing.
  std::string Lookup(int key) const;

 private:
  std::map<int, int> m_map;
};

// The error code of a window error notice -> the notice's text.
class CErrorNotificationDictionary {
 public:
  CErrorNotificationDictionary();
  virtual ~CErrorNotificationDictionary() = default;
  std::string Lookup(int key) const;

 private:
  std::map<int, int> m_map;
};

}  // namespace Dictionaries
