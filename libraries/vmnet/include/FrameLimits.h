// Bounds on what a peer can make this process hold for one frame: the largest
// frame accepted, the time its header and its whole may take, the disk space all spill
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
  // Once its header is in, the whole frame must be in within this time of
  // its first byte, or within the time its size takes at the least rate,
  // whichever is longer: a sender that trickles a byte now and then (each
  // of which keeps the idle count at zero) is dropped.
  DWORD frameTimeFloorMs = 30000;
  DWORD minFrameRate = 16384;  // bytes per second
  // All spill files of the process together.
  uint64_t spillBudget = 0x40000000;  // 1 GiB
  // How long a large frame waits for the one in memory to be done with.
  DWORD largeFrameWaitMs = 120000;
};

// The limits every reader of this process applies; set once at start-up.
SFrameLimits GetFrameLimits();
void SetFrameLimits(const SFrameLimits& limits);
// Milliseconds a frame of total bytes may take from its first byte.
ULONGLONG GetFrameTimeLimitMs(const SFrameLimits& limits, DWORD total);

// The per-user folder of spill files ($XDG_STATE_HOME/Velmora/Pairwell/Spill),
// created with owner-only access. It holds nothing but spill files.
std::string GetSpillFolder();

// Spill files are "vm??????.tmp". Each is locked (flock) by the process that
// reads into it for as long as it exists, and is created while that process
// holds the folder's lock file shared; a sweep holds it exclusive. So a file
// nobody locks was left by a process that ended without deleting it (a
// kill), whichever program or simulated computer shares the folder.

// Deletes the spill files of processes that are gone. Returns the count,
// and their bytes in *bytes when given.
int SweepSpillFolder(uint64_t* bytes = nullptr);

// Reserves room for a spill file of the given size: fails when the spill
// files on disk (of every process that shares the folder) with this
// process's reservations not yet on disk would pass the budget. Leftovers
// of ended processes are swept first.
bool ReserveSpillBytes(uint64_t bytes);
void ReleaseSpillBytes(uint64_t bytes);
// This process's reservations.
uint64_t GetReservedSpillBytes();
// The bytes of every spill file now in the folder.
uint64_t GetSpillBytesOnDisk();

// For the owner of a spill file (CBufferFile): the folder's lock, held
// shared while a new file is created and locked, exclusive by a sweep; and
// the files of this process, which the budget counts as reservations.
class CSpillFolderLock {
 public:
  explicit CSpillFolderLock(bool exclusive);
  ~CSpillFolderLock();
  CSpillFolderLock(const CSpillFolderLock&) = delete;
  CSpillFolderLock& operator=(const CSpillFolderLock&) = delete;

 private:
  int m_fd = -1;
};
void AddOwnSpillFile(const std::string& path);
void RemoveOwnSpillFile(const std::string& path);

// Tests: spill-file writes fail with the errno value error once the file
// holds failAfter bytes, as on a full disk; error 0 ends the fault.
void SetSpillWriteFault(int error, uint64_t failAfter = 0);
bool ShouldFailSpillWrite(uint64_t written, size_t n, int& error);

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
