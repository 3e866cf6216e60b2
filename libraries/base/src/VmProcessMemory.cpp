#include "VmProcessMemory.h"

#include <malloc.h>

namespace VmProcessMemory {

namespace {
// The window's thread and one arena for the others: they seldom allocate at
// the same moment for long. The size from which a block is mapped on its
// own is left to the allocator: fixed low, every item's image buffer (grown
// a megabyte at a time) became a mapping made and unmapped per item, which
// cost more processor time than the whole run.
constexpr int kArenas = 2;
}  // namespace

void TuneAllocator() { mallopt(M_ARENA_MAX, kArenas); }

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace VmProcessMemory
