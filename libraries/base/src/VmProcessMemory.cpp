#include "VmProcessMemory.h"

#include <malloc.h>

namespace VmProcessMemory {

namespace {
// One heap for every thread: they seldom allocate at the same moment for
// long, and memory one thread frees (an item's image, a listing) is there
// for the next. With an arena for the receiving threads beside it, what the
// first run freed in one heap stayed while the next runs grew the other.
// Two other settings were tried and left out: a fixed size from which
// blocks are mapped on their own made every item's image buffer (grown a
// megabyte at a time) a mapping made and unmapped per item, which doubled
// the processor time of a run; and handing free pages back after each run
// made the next run fault them in again, which cost more time than the
// memory it saved at rest.
constexpr int kArenas = 1;
}  // namespace

void TuneAllocator() { mallopt(M_ARENA_MAX, kArenas); }

}  // namespace VmProcessMemory
