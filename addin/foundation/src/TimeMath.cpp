/*
 * Converts between calendar fields and tick counts by way of a day number: DaysFromCivil and
 * CivilFromDays count from 1970, and kEpoch1601 shifts that count to 1601. ToTicks checks the
 * fields before it calculates, while DaysFrom1601 and DayOfWeek take the date as given. FromTicks
 * splits ticks back into days and a rest. Both conversions leave their output alone when they
 * return false.
 */
#include "TimeMath.h"

namespace timemath {

namespace {
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 (H. Hinnant's civil-from-days algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so the leap day falls at the end: 1970-01-01 becomes month 10 of
  // 1969, day 306, and the sum gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  // Division truncates toward zero, so the shift by 146096 makes negative day numbers round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = int(doy - (153 * mp + 2) / 5 + 1);
  month = int(mp < 10 ? mp + 3 : mp - 9);
  year = int(y + (month <= 2));
}

const int64_t kEpoch1601 = DaysFromCivil(1601, 1, 1);
}  // namespace

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

int64_t DaysFrom1601(int year, int month, int day) { return DaysFromCivil(year, unsigned(month), unsigned(day)) - kEpoch1601; }

int DayOfWeek(int year, int month, int day) {
  int64_t z = DaysFromCivil(year, unsigned(month), unsigned(day));  // 1970-01-01 was a Thursday
  // z % 7 may be negative; adding 7 keeps the sum positive, so -1 (1969-12-31) gives 10 % 7 = 3, a
  // Wednesday.
  return int(((z % 7) + 7 + 4) % 7);
}

bool ToTicks(const SYSTEMTIME& st, int64_t& ticks) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  ticks = DaysFrom1601(st.wYear, st.wMonth, st.wDay) * kTicksPerDay +
          (int64_t(st.wHour) * 3600 + st.wMinute * 60 + st.wSecond) * kTicksPerSecond + st.wMilliseconds * kTicksPerMs;
  return true;
}

bool FromTicks(int64_t ticks, SYSTEMTIME& st) {
  if (ticks < 0) return false;
  int64_t days = ticks / kTicksPerDay;
  int64_t rest = ticks % kTicksPerDay;
  int y, m, d;
  CivilFromDays(days + kEpoch1601, y, m, d);
  // Tested before the cast to WORD, which would cut a larger year.
  if (y > 30827) return false;
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  st.wDayOfWeek = WORD(DayOfWeek(y, m, d));
  st.wHour = WORD(rest / (3600 * kTicksPerSecond));
  st.wMinute = WORD(rest / kTicksPerMinute % 60);
  st.wSecond = WORD(rest / kTicksPerSecond % 60);
  st.wMilliseconds = WORD(rest / kTicksPerMs % 1000);
  return true;
}

}  // namespace timemath
