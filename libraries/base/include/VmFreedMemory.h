// What the process's heap keeps after a large piece of work. A
// synchronisation run that moves many items frees most of what it allocated
// (item images, listings, cache-file buffers), but the allocator keeps those
// pages in its arenas, between blocks that stay; the program would rest at
// the run's high for as long as it runs. Handing the free pages back after
// every run costs the next run its page faults, so they go back only when a
// run left much more free than there was after the last hand-back.
#pragma once

#include <cstddef>

class VmFreedMemory {
 public:
  // Free memory held beyond the last hand-back that is worth a hand-back.
  static constexpr size_t kDefaultGrowth = 8u << 20;

  explicit VmFreedMemory(size_t growth = kDefaultGrowth);

  // Bytes the allocator holds free in all its arenas (resident or not).
  static size_t FreeHeld();

  // Called when a piece of work has ended: hands the free pages of every
  // arena back to the system when the free memory held grew by the growth
  // since the last hand-back (or since the object was made). True when it
  // did.
  bool AfterWork();

 private:
  size_t m_growth;
  size_t m_base;  // free memory held after the last hand-back, or the lowest seen since
};
