/*
 * Looks up resources in a generated table and serves strings from one of them. A resource handle
 * is the address of its table entry, so loading and sizing only read that entry's begin and end
 * pointers. The first string lookup finds the string table through the same functions and parses
 * it once; later lookups share the parsed map.
 */
#include "ResourceModule.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace Setup {
namespace {

bool Matches(LPCSTR wanted, const char* name, WORD id) {
  // An id travels as a pointer value below 65536, such as 131, so it must be recognised here
  // before anything reads it as text.
  if (IS_INTRESOURCE(wanted)) return !name && static_cast<WORD>(reinterpret_cast<ULONG_PTR>(wanted)) == id;
  if (name) return strcasecmp(wanted, name) == 0;
  // "#131" names the id 131.
  return wanted[0] == '#' && std::strtoul(wanted + 1, nullptr, 10) == id;
}

// The string table text: "<id><TAB><text>" lines with C escapes.
std::map<UINT, std::string> ParseStrings(const char* begin, const char* end) {
  std::map<UINT, std::string> table;
  const char* p = begin;
  while (p < end) {
    const char* eol = std::find(p, end, '\n');
    std::string line(p, eol);
    p = eol < end ? eol + 1 : end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // Skips a line whose id is empty or longer than five characters, or that has no tab.
    if (tab == std::string::npos || tab == 0 || tab > 5) continue;
    UINT id = static_cast<UINT>(std::strtoul(line.substr(0, tab).c_str(), nullptr, 10));
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        // An unknown escape yields its own character, so a doubled backslash gives one.
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      text.push_back(c);
    }
    table[id] = text;
  }
  return table;
}

const std::map<UINT, std::string>& Strings() {
  static std::once_flag once;
  static std::map<UINT, std::string>* table;
  // Without the resource the table stays empty and every lookup misses.
  std::call_once(once, [] {
    table = new std::map<UINT, std::string>();
    HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(RT_STRING_ID));
    if (!r) return;
    const char* text = static_cast<const char*>(LockResource(LoadResource(nullptr, r)));
    *table = ParseStrings(text, text + SizeofResource(nullptr, r));
  });
  return *table;
}

const ResourceEntry* EntryOf(HRSRC resource) { return reinterpret_cast<const ResourceEntry*>(resource); }

}  // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (module || !name || !type) return nullptr;
  for (std::size_t i = 0; i < kResourceCount; ++i) {
    const ResourceEntry& e = kResources[i];
    // Entries carry no names, so a text name matches only in the "#131" form.
    if (Matches(type, e.typeName, e.typeId) && Matches(name, nullptr, e.id))
      return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&e));
  }
  return nullptr;
}

// The bytes are part of the program image: loading is finding them.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  return resource ? const_cast<unsigned char*>(EntryOf(resource)->begin) : nullptr;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
  return resource ? static_cast<DWORD>(EntryOf(resource)->end - EntryOf(resource)->begin) : 0;
}

LPVOID LockResource(HGLOBAL data) { return data; }

int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int bufferMax) {
  if (!buffer || bufferMax <= 0) return 0;
  auto it = Strings().find(id);
  if (it == Strings().end()) {
    buffer[0] = '\0';
    return 0;
  }
  // Leaves room for the terminator: a buffer of 5 takes at most 4 characters, and 4 is returned.
  size_t n = std::min(it->second.size(), static_cast<size_t>(bufferMax - 1));
  std::memcpy(buffer, it->second.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

std::string LoadResString(UINT id) {
  auto it = Strings().find(id);
  return it == Strings().end() ? std::string() : it->second;
}

}  // namespace Setup
