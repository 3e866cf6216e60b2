// How the process's heap is shared by its threads. The program's threads
// (network readers, workers, the synchronisation) each allocate while a run
// lasts; by default every thread may get a heap arena of its own, and memory
// freed in an arena stays with it for that thread's next use.
#pragma once

namespace VmProcessMemory {

// Called once at start, before any thread: the threads share one heap.
void TuneAllocator();

}  // namespace VmProcessMemory
