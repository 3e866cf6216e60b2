// Calendar arithmetic on Windows calendar times: 100-nanosecond ticks since
// 1601-01-01 (the file-time scale), with the fields checked.
#pragma once

#include "wintypes.h"

#include <cstdint>

namespace timemath {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

int DaysInMonth(int year, int month);
// Days from 1601-01-01 to the given date (proleptic Gregorian).
int64_t DaysFrom1601(int year, int month, int day);
// 0 = Sunday.
int DayOfWeek(int year, int month, int day);
// False for fields out of range (years 1601 to 30827 as the original).
bool ToTicks(const SYSTEMTIME& st, int64_t& ticks);
bool FromTicks(int64_t ticks, SYSTEMTIME& st);

}  // namespace timemath
