/*
 * Checks the settable clock and the Windows-style time calls that read it, then the conversions
 * between time structures and the description of the machine's time zone. A test sets the clock or
 * the TZ variable and compares broken-down fields with values worked out by hand. Both are state
 * of the whole process, so the clock tests put them back, while the zone test ends with TZ set to
 * UTC.
 */
#include "timezoneapi.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace std::chrono;

// Returns to the real clock when a test's scope ends, also when a failed ASSERT leaves the test
// early.
struct ClockReset {
  ~ClockReset() { Platform::ResetClock(); }
};

TEST(Clock, SetAndAdvanceDriveEveryTimeRead) {
  ClockReset reset;
  // 2024-01-02 14:05:09.250 UTC
  auto t = system_clock::time_point(seconds(1704204309)) + milliseconds(250);
  Platform::SetClock(t);
  EXPECT_EQ(Platform::Now(), t);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 2);
  EXPECT_EQ(st.wDayOfWeek, 2);  // Tuesday
  EXPECT_EQ(st.wHour, 14);
  EXPECT_EQ(st.wMinute, 5);
  EXPECT_EQ(st.wSecond, 9);
  EXPECT_EQ(st.wMilliseconds, 250);

  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A FILETIME counts 100 ns ticks from 1601. 1704204309.250 seconds are 17042043092500000 ticks,
  // added to the distance between 1601 and 1970.
  EXPECT_EQ(ticks, 116444736000000000ULL + 17042043092500000ULL);

  DWORD before = GetTickCount();
  // 25 hours after 14:05 on the 2nd is 15:05 on the 3rd, so both the day and the hour must move.
  Platform::AdvanceClock(hours(25));
  GetSystemTime(&st);
  EXPECT_EQ(st.wDay, 3);
  EXPECT_EQ(st.wHour, 15);
  // Real time may pass between the reads, hence at least 90,000,000 ms. The unsigned difference
  // stays right if the counter wraps in between.
  EXPECT_GE(GetTickCount() - before, 25u * 3600 * 1000);

  Platform::ResetClock();
  auto real = system_clock::now();
  EXPECT_LT(abs(duration_cast<seconds>(Platform::Now() - real).count()), 5);
}

TEST(Clock, LocalTimeFollowsTZ) {
  ClockReset reset;
  const char* old = std::getenv("TZ");
  // The text is copied before setenv can change what old points at; afterwards old serves as a
  // flag that TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Platform::SetClock(system_clock::time_point(seconds(1704204309)));  // winter: UTC+1
  SYSTEMTIME st;
  GetLocalTime(&st);
  EXPECT_EQ(st.wHour, 15);
  Platform::SetClock(system_clock::time_point(seconds(1720000000)));  // 2024-07-03 09:46:40 UTC, summer: UTC+2
  GetLocalTime(&st);
  EXPECT_EQ(st.wHour, 11);
  FILETIME ft, local, back;
  GetSystemTimeAsFileTime(&ft);
  // The offset applied one way must be taken off again the other way, to the exact tick.
  ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
  EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Clock, SystemTimeFileTimeRoundTripAndInvalidFields) {
  // The third field is the day of the week. It is not compared after the round trip.
  struct Case {
    SYSTEMTIME st;
    bool valid;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, true},
      {{2000, 2, 2, 29, 23, 59, 59, 999}, true},
      {{2024, 12, 2, 31, 12, 0, 0, 0}, true},
      {{30827, 12, 0, 31, 23, 59, 59, 999}, true},
      {{1900, 2, 0, 29, 0, 0, 0, 0}, false},  // not a leap year
      {{1600, 1, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 13, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 4, 0, 31, 0, 0, 0, 0}, false},
      {{2024, 1, 0, 1, 24, 0, 0, 0}, false},
      {{2024, 1, 0, 1, 0, 0, 0, 1000}, false},
  };
  for (const Case& c : cases) {
    FILETIME ft;
    ASSERT_EQ(SystemTimeToFileTime(&c.st, &ft) != FALSE, c.valid) << c.st.wYear << "-" << c.st.wMonth;
    if (!c.valid) continue;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  // The top bit makes the 64-bit tick count negative when read as signed, and such a time is
  // refused.
  FILETIME negative{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
}

}  // namespace

// The machine's zone in the Windows form: one summer a year gives both
// change dates and a daylight bias; a zone without one, or an unknown zone
// (the machine then keeps UTC), gives the offset alone.
TEST(TimeZone, MachineZoneInTheWindowsForm) {
  // Biases are minutes to add to local time to get UTC: Berlin has -60 in winter, and its daylight
  // bias of -60 makes that -120 in summer.
  const struct {
    const char* tz;
    LONG bias, daylightBias;
    WORD daylightMonth, standardMonth;
    std::u16string name;
    bool summer;
  } cases[] = {
      {"Europe/Berlin", -60, -60, 3, 10, u"Europe/Berlin", true},
      {"America/New_York", 300, -60, 3, 11, u"America/New_York", true},
      {"Asia/Kolkata", -330, 0, 0, 0, u"Asia/Kolkata", false},
      {"Nowhere/Land", 0, 0, 0, 0, u"", false},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    TIME_ZONE_INFORMATION tz;
    // No tzset comes before this call, so the call itself has to notice the new TZ.
    DWORD kind = GetTimeZoneInformation(&tz);
    EXPECT_EQ(c.bias, tz.Bias) << c.tz;
    EXPECT_EQ(0, tz.StandardBias) << c.tz;
    EXPECT_EQ(c.daylightBias, tz.DaylightBias) << c.tz;
    EXPECT_EQ(c.daylightMonth, tz.DaylightDate.wMonth) << c.tz;
    EXPECT_EQ(c.standardMonth, tz.StandardDate.wMonth) << c.tz;
    EXPECT_EQ(c.name, std::u16string(tz.StandardName)) << c.tz;
    if (c.summer) {
      // Which of the two comes back depends on the day the test runs.
      EXPECT_TRUE(kind == TIME_ZONE_ID_STANDARD || kind == TIME_ZONE_ID_DAYLIGHT) << c.tz;
      // The changes fall on a Sunday, in the "n-th (5 = last) weekday" form.
      EXPECT_EQ(0, tz.DaylightDate.wDayOfWeek) << c.tz;
      EXPECT_GE(tz.DaylightDate.wDay, 1) << c.tz;
      EXPECT_LE(tz.DaylightDate.wDay, 5) << c.tz;
    } else {
      EXPECT_EQ(DWORD(TIME_ZONE_ID_UNKNOWN), kind) << c.tz;
    }
  }
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(DWORD(TIME_ZONE_ID_INVALID), GetTimeZoneInformation(nullptr));
}
