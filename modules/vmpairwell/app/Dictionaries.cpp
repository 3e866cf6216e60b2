/*
 * Turns numbers into string table texts through fixed maps of resource ids, and fills such texts
 * with values.
 */
#include "Dictionaries.h"

#include "winsys.h"

namespace Dictionaries {
namespace {
std::string LookupIn(const std::map<int, int>& map, int key) {
  auto it = map.lower_bound(key);
  // lower_bound may stop at a larger key, hence the comparison. Action 2 gives text 302; action 7
  // gives an empty string.
  if (it == map.end() || it->first != key || it->second == 0) return std::string();
  return Platform::LoadResString(static_cast<UINT>(it->second));
}
}  // namespace

std::string FillText(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t v = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      // A place without a value is dropped from the text, and surplus values are ignored.
      if (v < values.size()) out += values[v++];
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

CSyncActionDictionary::CSyncActionDictionary()
    : m_map{{0, 300}, {1, 301}, {2, 302}, {3, 303}, {4, 304}, {5, 305}, {6, 306}} {}

std::string CSyncActionDictionary::Lookup(int key) const { return LookupIn(m_map, key); }

CErrorNotificationDictionary::CErrorNotificationDictionary() : m_map{{1, 128}} {}

std::string CErrorNotificationDictionary::Lookup(int key) const { return LookupIn(m_map, key); }

}  // namespace Dictionaries
