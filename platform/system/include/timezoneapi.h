// Time-zone information in the Windows form, computed from the system's tz
// database: the machine's own zone (TZ, else /etc/localtime) and any zone
// of the database by name.
#pragma once

#include "wintypes.h"

#include <string>

typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes, UTC = local + bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2

// The machine's zone with the rules of the current year; both names hold the
// tz-database name (empty for UTC). Returns the kind of time now in force.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info);

namespace Platform {

// The machine zone's tz-database name; empty when neither TZ nor
// /etc/localtime names a known zone (the machine then keeps UTC).
std::string MachineTimeZoneName();

// The yearly rule of a tz-database zone in the Windows form, from its changes
// in year: one summer a year gives both change dates ("day-of-week
// occurrence" form) and a daylight bias; anything else the offset in force
// at the end of the year. False for an unknown zone.
bool TimeZoneInformationFor(const std::string& zone, int year, TIME_ZONE_INFORMATION& info);

}  // namespace Platform
