#include "VmFreedMemory.h"

#include <malloc.h>

VmFreedMemory::VmFreedMemory(size_t growth) : m_growth(growth), m_base(FreeHeld()) {}

void VmFreedMemory::SetThresholds() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimFrom));
}

void VmFreedMemory::HandBack() { malloc_trim(0); }

size_t VmFreedMemory::FreeHeld() { return mallinfo2().fordblks; }

bool VmFreedMemory::AfterWork() {
  size_t held = FreeHeld();
  if (held < m_base + m_growth) {
    // Free memory reused since: the next growth counts from here.
    if (held < m_base) m_base = held;
    return false;
  }
  HandBack();
  // Pages handed back stay counted as free blocks: the base is what is
  // held now, so the same blocks never trigger a second hand-back.
  m_base = FreeHeld();
  return true;
}
