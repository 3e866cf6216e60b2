// Limits that every reader of the store model applies to what it reads from
// a file or from the partner: a count never asks for more records than the
// bytes left could hold, and trees nest at most kMaxTreeDepth levels.
#pragma once

#include <cstdint>

#include "VmMemoryArchive.h"

namespace StoreArchive {
constexpr int kMaxTreeDepth = 128;

// Smallest archive forms of the records (every string empty, every flag and
// number present). A record shorter than this cannot be a whole one.
constexpr DWORD kIntItem = 8;
constexpr DWORD kInt64Item = 12;
constexpr DWORD kBoolItem = 5;
constexpr DWORD kStringItem = 5;
constexpr DWORD kGuidItem = 24;

// A count of 0 or less reads as none; a larger one is cut to the number of
// records of at least minRecordBytes that the bytes left can hold.
inline int32_t BoundCount(const VmMemoryArchive& ar, int32_t count, DWORD minRecordBytes) {
  if (count <= 0) return 0;
  DWORD fit = minRecordBytes ? ar.GetLeft() / minRecordBytes : ar.GetLeft();
  return static_cast<DWORD>(count) > fit ? static_cast<int32_t>(fit) : count;
}

// True while a whole record of at least minRecordBytes can still follow.
inline bool HasRoom(const VmMemoryArchive& ar, DWORD minRecordBytes) { return ar.GetLeft() >= minRecordBytes; }

// Gives up on the rest of a damaged archive: later reads find nothing and
// keep their defaults.
inline void StopReading(VmMemoryArchive& ar) { ar.SetPosition(ar.GetSize()); }

// Reads the count item of a list: 0 when it is missing.
inline int32_t ReadCount(VmMemoryArchive& ar, DWORD minRecordBytes) {
  int32_t count = 0;
  ar.ReadInt(count);
  return BoundCount(ar, count, minRecordBytes);
}
}  // namespace StoreArchive
