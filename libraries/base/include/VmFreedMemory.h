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
  // Blocks from this size on are mapped on their own (and go back to the
  // system when freed); the free top of a heap is handed back on its own
  // only past the trim size.
  static constexpr size_t kOwnMappingFrom = 8u << 20;
  static constexpr size_t kTrimFrom = 16u << 20;

  // Sets the allocator's thresholds for a program that moves items of up
  // to a few MB one after the other, once at its start. Left to itself the
  // allocator raises them to the largest block freed so far: until one large
  // block (a listing, a cache file) had come and gone, every thread's heap
  // gave its top back after each item of a MB and faulted it in again for
  // the next, which doubled the processor time of a first run.
  static void SetThresholds();

  explicit VmFreedMemory(size_t growth = kDefaultGrowth);

  // Bytes the allocator holds free in all its arenas (resident or not).
  static size_t FreeHeld();

  // Hands the free pages of every arena back to the system now. During a
  // long run, every few seconds: what the run's threads freed between the
  // blocks that stay (item images between records) would otherwise stay in
  // the process until the run ends. The pages a later item needs are
  // faulted in again, a few ms for each hand-back.
  static void HandBack();

  // Called when a piece of work has ended: hands the free pages of every
  // arena back to the system when the free memory held grew by the growth
  // since the last hand-back (or since the object was made). True when it
  // did.
  bool AfterWork();

 private:
  size_t m_growth;
  size_t m_base;  // free memory held after the last hand-back, or the lowest seen since
};
