// The string table compiled in from resources/strings.
#include "Internal.h"

#include <algorithm>
#include <cstring>

namespace Platform::detail {
struct StringTableEntry {
  unsigned id;
  const char* text;
  std::size_t length;
};
extern const StringTableEntry kStringTable[];
extern const std::size_t kStringTableSize;

namespace {
// A binary search, so kStringTable must stay in ascending id order or entries can be missed.
// lower_bound stops at the first id not below the wanted one, hence the equality test: with ids 10
// and 20, a search for 15 lands on 20 and gives null.
const StringTableEntry* Find(UINT id) {
  const StringTableEntry* end = kStringTable + kStringTableSize;
  const StringTableEntry* it =
      std::lower_bound(kStringTable, end, id, [](const StringTableEntry& e, UINT v) { return e.id < v; });
  return it != end && it->id == id ? it : nullptr;
}
}  // namespace
}  // namespace Platform::detail

using Platform::detail::Find;

std::string Platform::LoadResString(UINT id) {
  auto* e = Find(id);
  return e ? std::string(e->text, e->length) : std::string();
}

// Tells a missing id from an entry with empty text, which LoadResString returns alike.
bool Platform::HasResString(UINT id) { return Find(id) != nullptr; }

// As on the original: bufferMax 0 hands back a read-only pointer to the text.
int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int bufferMax) {
  auto* e = Find(id);
  if (!e) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    if (buffer && bufferMax > 0) buffer[0] = '\0';
    return 0;
  }
  if (!buffer) return 0;
  if (bufferMax == 0) {
    *reinterpret_cast<const char**>(buffer) = e->text;
    return static_cast<int>(e->length);
  }
  if (bufferMax < 0) return 0;
  // One byte is kept for the terminator: bufferMax 4 with a 10-byte text copies 3 bytes and
  // returns 3.
  size_t n = std::min(e->length, static_cast<size_t>(bufferMax - 1));
  std::memcpy(buffer, e->text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}
