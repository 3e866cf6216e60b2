// Global memory blocks. Every live handle is registered, so a stale or foreign
// handle is refused instead of being dereferenced.
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "olestorage.h"
#include "olestorage_internal.h"

namespace {

// Hands out memory blocks through handles and keeps a shared map from each live handle to its
// block record, guarded by one mutex. Allocation adds an entry, reallocation may re-key it, and
// freeing removes it. A moveable block's handle is the record itself, so its data can move while
// the handle stays the same; a fixed block's handle is the data address.
struct GlobalBlock {
  void* data = nullptr;
  SIZE_T size = 0;
  UINT flags = 0;
  unsigned locks = 0;
};

std::mutex& BlockMutex() {
  static std::mutex mu;
  return mu;
}

std::unordered_map<void*, GlobalBlock*>& Blocks() {
  static std::unordered_map<void*, GlobalBlock*> blocks;
  return blocks;
}

// The caller must already hold BlockMutex, which is not recursive.
GlobalBlock* FindLocked(HGLOBAL mem) {
  auto it = Blocks().find(mem);
  return it == Blocks().end() ? nullptr : it->second;
}

bool Moveable(const GlobalBlock* b) { return (b->flags & GMEM_MOVEABLE) != 0; }

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  auto* b = new (std::nothrow) GlobalBlock;
  if (!b) return nullptr;
  b->flags = flags;
  b->size = bytes;
  // A fixed block's handle is its address, so it always has one.
  if (bytes > 0 || !(flags & GMEM_MOVEABLE)) {
    b->data = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (!b->data) {
      delete b;
      return nullptr;
    }
  }
  HGLOBAL h = Moveable(b) ? static_cast<HGLOBAL>(b) : static_cast<HGLOBAL>(b->data);
  std::lock_guard<std::mutex> lock(BlockMutex());
  Blocks()[h] = b;
  return h;
}

HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  std::lock_guard<std::mutex> lock(BlockMutex());
  GlobalBlock* b = FindLocked(mem);
  if (!b) return nullptr;
  // A moveable block allocated with zero bytes has null data, which realloc treats as a plain
  // malloc. On failure the old block stays intact and registered.
  void* data = std::realloc(b->data, bytes ? bytes : 1);
  if (!data) return nullptr;
  // Only the growth is cleared: going from 10 to 16 bytes zeroes bytes 10 to 15.
  if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(static_cast<char*>(data) + b->size, 0, bytes - b->size);
  b->data = data;
  b->size = bytes;
  if (Moveable(b)) return mem;
  // The data address is the handle here, so the entry is re-keyed and the caller must switch to
  // the returned handle.
  Blocks().erase(mem);
  Blocks()[data] = b;
  return data;
}

LPVOID GlobalLock(HGLOBAL mem) {
  std::lock_guard<std::mutex> lock(BlockMutex());
  GlobalBlock* b = FindLocked(mem);
  if (!b) return nullptr;
  if (!Moveable(b)) return b->data;
  if (b->size == 0) return nullptr;
  ++b->locks;
  return b->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
  std::lock_guard<std::mutex> lock(BlockMutex());
  GlobalBlock* b = FindLocked(mem);
  if (!b || !Moveable(b) || b->locks == 0) return FALSE;
  // TRUE means locks remain: after two locks, the first unlock returns TRUE and the second FALSE.
  return --b->locks > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL mem) {
  std::lock_guard<std::mutex> lock(BlockMutex());
  GlobalBlock* b = FindLocked(mem);
  return b ? b->size : 0;
}

bool OleStorage::IsGlobalHandle(HGLOBAL mem) {
  std::lock_guard<std::mutex> lock(BlockMutex());
  return FindLocked(mem) != nullptr;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  GlobalBlock* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(BlockMutex());
    b = FindLocked(mem);
    // An unknown handle is handed back unchanged; a successful free returns null.
    if (!b) return mem;
    Blocks().erase(mem);
  }
  std::free(b->data);
  delete b;
  return nullptr;
}
