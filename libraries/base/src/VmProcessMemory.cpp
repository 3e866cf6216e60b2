#include "VmProcessMemory.h"

#include <malloc.h>

namespace VmProcessMemory {

namespace {
// The window's thread and one arena for the others: they seldom allocate at
// the same moment for long. Two other settings were tried and left out:
// a fixed size from which blocks are mapped on their own made every item's
// image buffer (grown a megabyte at a time) a mapping made and unmapped per
// item, which doubled the processor time of a run; and handing free pages
// back after each run made the next run fault them in again, which cost
// more time than the memory it saved at rest.
constexpr int kArenas = 2;
}  // namespace

void TuneAllocator() { mallopt(M_ARENA_MAX, kArenas); }

}  // namespace VmProcessMemory
