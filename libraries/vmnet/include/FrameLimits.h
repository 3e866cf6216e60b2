// Bounds on what a peer can make this process hold for one frame: the largest
// frame accepted, the time its header may take, the disk space all spill
// files together may take, and a gate that lets one large frame at a time
// into memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wintypes.h"

namespace Net {

struct SFrameLimits {
  // A declared frame total above this is refused before anything is
  // allocated or spilled.
  DWORD maxFrameSize = 0x10000000;  // 256 MiB
  // The eight header bytes must be in within this time of the first one.
  DWORD headerTimeoutMs = 15000;
  // All spill files of the process together.
  uint64_t spillBudget = 0x40000000;  // 1 GiB
  // How long a large frame waits for the one in memory to be done with.
  DWORD largeFrameWaitMs = 120000;
};

// The limits every reader of this process applies; set once at start-up.
SFrameLimits GetFrameLimits();
void SetFrameLimits(const SFrameLimits& limits);

// The per-user folder of spill files ($XDG_STATE_HOME/Velmora/Pairwell/Spill),
// created with owner-only access.
std::string GetSpillFolder();

// Spill-file bytes reserved now; a reservation that would pass the budget
// fails.
bool ReserveSpillBytes(uint64_t bytes);
void ReleaseSpillBytes(uint64_t bytes);
uint64_t GetReservedSpillBytes();

// Held while a large frame (or the message built from it) is in memory.
class CLargeFrameTicket {
 public:
  CLargeFrameTicket() = default;
  ~CLargeFrameTicket();
  CLargeFrameTicket(const CLargeFrameTicket&) = delete;
  CLargeFrameTicket& operator=(const CLargeFrameTicket&) = delete;

  // Waits up to timeoutMs for the gate; false on a time-out.
  bool Acquire(DWORD timeoutMs);
  void Release();
  bool IsHeld() const { return m_held; }

 private:
  bool m_held = false;
};

}  // namespace Net
