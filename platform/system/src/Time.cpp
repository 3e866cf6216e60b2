// The program's clock (settable by tests) and the FILETIME/SYSTEMTIME forms.
#include "Internal.h"

#include <ctime>
#include <mutex>

namespace {

using namespace std::chrono;

std::mutex gClockLock;
bool gFixed = false;
system_clock::time_point gFixedAt;
// The tick count at the moment the clock was fixed; it stands still with it.
long long gFixedTick = 0;
milliseconds gOffset{0};  // added to the real clock and to the tick count

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint64_t ToTicks(const FILETIME* ft) {
  return (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}
void FromTicks(uint64_t t, LPFILETIME ft) {
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// 100-ns ticks since 1601 of a time point.
uint64_t TicksOf(system_clock::time_point tp) {
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  return static_cast<uint64_t>(us * 10 + kEpochDelta);
}

// Offset of local time from UTC (seconds) at the given UTC second.
long LocalOffsetAt(time_t utc) {
  struct tm tm {};
  if (!localtime_r(&utc, &tm)) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

namespace Platform {

system_clock::time_point Now() {
  std::lock_guard<std::mutex> lock(gClockLock);
  if (gFixed) return gFixedAt;
  return system_clock::now() + gOffset;
}

void SetClock(system_clock::time_point t) {
  std::lock_guard<std::mutex> lock(gClockLock);
  if (!gFixed) gFixedTick = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + gOffset.count();
  gFixed = true;
  gFixedAt = t;
}

void AdvanceClock(milliseconds d) {
  std::lock_guard<std::mutex> lock(gClockLock);
  if (gFixed) {
    gFixedAt += d;
    gFixedTick += d.count();
  }
  gOffset += d;
}

void ResetClock() {
  std::lock_guard<std::mutex> lock(gClockLock);
  gFixed = false;
  gOffset = milliseconds(0);
}

}  // namespace Platform

// The tick count is monotonic; AdvanceClock moves it too, and it stands
// still while a test has fixed the clock, so time-outs that are measured in
// ticks can be driven by tests.
ULONGLONG GetTickCount64() {
  milliseconds offset;
  {
    std::lock_guard<std::mutex> lock(gClockLock);
    if (gFixed) return static_cast<ULONGLONG>(gFixedTick);
    offset = gOffset;
  }
  return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() +
                                offset.count());
}
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(LPFILETIME ft) { FromTicks(TicksOf(Platform::Now()), ft); }

void GetSystemTime(LPSYSTEMTIME st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(LPSYSTEMTIME st) {
  FILETIME ft, local;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t t = ToTicks(ft);
  uint64_t totalMs = t / 10000;
  int64_t days = static_cast<int64_t>(totalMs / 86400000ULL);
  uint64_t msOfDay = totalMs % 86400000ULL;
  // Day 0 is 1601-01-01.
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + DaysFromCivil(1601, 1, 1), y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // 1601-01-01 was a Monday.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  st->wHour = static_cast<WORD>(msOfDay / 3600000);
  st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  unsigned dim = kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear) ? 1 : 0);
  if (st->wDay > dim) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - DaysFromCivil(1601, 1, 1);
  uint64_t ms = static_cast<uint64_t>(days) * 86400000ULL + st->wHour * 3600000ULL + st->wMinute * 60000ULL +
                st->wSecond * 1000ULL + st->wMilliseconds;
  FromTicks(ms * 10000, ft);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t t = static_cast<int64_t>(ToTicks(ft));
  time_t utc = static_cast<time_t>((t - kEpochDelta) / 10000000);
  FromTicks(static_cast<uint64_t>(t + LocalOffsetAt(utc) * 10000000LL), local);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (!local || !ft) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t t = static_cast<int64_t>(ToTicks(local));
  time_t asUtc = static_cast<time_t>((t - kEpochDelta) / 10000000);
  // The offset that applies at the local wall time: try the offset found at
  // the wall time read as UTC, then correct once (DST edges).
  long off = LocalOffsetAt(asUtc);
  off = LocalOffsetAt(asUtc - off);
  FromTicks(static_cast<uint64_t>(t - off * 10000000LL), ft);
  return TRUE;
}
