/*
 * Answers Windows time-zone queries from the IANA database through the date library. A zone name
 * is looked up, the zone's offset changes within one UTC calendar year are gathered, and two
 * changes that mirror each other become a pair of yearly rules; other patterns become a fixed
 * bias. GetTimeZoneInformation takes this path for the machine's zone and the current year of the
 * program's clock, then asks the zone whether daylight time holds at that moment.
 */
#include "timezoneapi.h"
#include "winsys.h"

#include <date/tz.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace std::chrono;

namespace {

// locate_zone throws for a name it does not know; callers get null for that and for an empty name.
const date::time_zone* FindZone(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct Change {
  date::sys_seconds when;
  minutes before, after;  // UTC offsets
};

// A change in the "day-of-week occurrence" form: the local wall time of the
// change in the offset before it.
SYSTEMTIME ChangeRule(const Change& change) {
  // With a change at 01:00 UTC and an offset of +60 minutes before it, the rule reads 02:00.
  auto local = change.when + change.before;
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> tod(local - day);
  int d = int(unsigned(ymd.day()));
  int dim = int(unsigned(date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month())).day()));
  SYSTEMTIME st{};
  st.wMonth = WORD(unsigned(ymd.month()));
  st.wDayOfWeek = WORD(date::weekday(day).c_encoding());
  // 5 means the last such weekday of the month, even when it is only the fourth. In a 31-day month
  // day 8 gives 2, while day 25 gives 5 because day 32 does not exist.
  st.wDay = WORD(d + 7 > dim ? 5 : (d - 1) / 7 + 1);
  st.wHour = WORD(tod.hours().count());
  st.wMinute = WORD(tod.minutes().count());
  st.wSecond = WORD(tod.seconds().count());
  return st;
}

void SetName(WCHAR (&out)[32], const std::string& name) {
  std::memset(out, 0, sizeof out);
  // Stopping at 31 leaves the last zeroed element as terminator; longer names are cut.
  for (size_t i = 0; i < name.size() && i < 31; ++i) out[i] = WCHAR(static_cast<unsigned char>(name[i]));
}

bool Compute(const date::time_zone* zone, int year, TIME_ZONE_INFORMATION& info) {
  info = TIME_ZONE_INFORMATION{};
  date::sys_seconds begin = date::sys_days(date::year(year) / 1 / 1);
  date::sys_seconds end = date::sys_days(date::year(year + 1) / 1 / 1);
  std::vector<Change> changes;
  try {
    date::sys_info current = zone->get_info(begin);
    minutes offset = date::floor<minutes>(current.offset);
    // A period's end is also the start of the next one. A change exactly at the next New Year
    // (UTC) is left to that year.
    while (current.end < end) {
      date::sys_info next = zone->get_info(current.end);
      minutes nextOffset = date::floor<minutes>(next.offset);
      // A new period may differ only in abbreviation or saving; without a new total offset it is
      // no change.
      if (nextOffset != offset) changes.push_back({current.end, offset, nextOffset});
      offset = nextOffset;
      current = next;
    }
    if (changes.size() == 2 && changes[0].after == changes[1].before && changes[1].after == changes[0].before) {
      // One summer a year: the smaller offset is standard time.
      const Change& toDaylight = changes[0].after > changes[0].before ? changes[0] : changes[1];
      const Change& toStandard = changes[0].after > changes[0].before ? changes[1] : changes[0];
      // Windows defines UTC as local time plus bias, so the signs flip: a zone at +60 minutes,
      // +120 in summer, gets Bias -60 and DaylightBias -60.
      info.Bias = LONG(-toDaylight.before.count());
      info.DaylightBias = LONG(-(toDaylight.after - toDaylight.before).count());
      info.DaylightDate = ChangeRule(toDaylight);
      info.StandardDate = ChangeRule(toStandard);
    } else {
      // No yearly rule to express: the offset in force at the end of the year.
      info.Bias = LONG(-offset.count());
    }
  } catch (const std::exception&) {
    return false;
  }
  SetName(info.StandardName, zone->name());
  SetName(info.DaylightName, zone->name());
  return true;
}

int CurrentYear() {
  return int(date::year_month_day(date::floor<date::days>(Platform::Now())).year());
}

}  // namespace

namespace Platform {

std::string MachineTimeZoneName() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    const std::string prefix = "/usr/share/zoneinfo/";
    // A TZ of ":/usr/share/zoneinfo/Europe/Berlin" has by now lost its colon and becomes
    // "Europe/Berlin".
    if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    const date::time_zone* zone = FindZone(name);
    // A TZ that names no known zone gives an empty string, not the system's zone;
    // GetTimeZoneInformation then reports UTC.
    return zone ? zone->name() : std::string();
  }
  try {
    return date::current_zone()->name();
  } catch (const std::exception&) {
    return std::string();
  }
}

bool TimeZoneInformationFor(const std::string& zone, int year, TIME_ZONE_INFORMATION& info) {
  const date::time_zone* found = FindZone(zone);
  return found && Compute(found, year, info);
}

}  // namespace Platform

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (!info) return TIME_ZONE_ID_INVALID;
  const date::time_zone* zone = FindZone(Platform::MachineTimeZoneName());
  if (!zone) {
    *info = TIME_ZONE_INFORMATION{};  // UTC
    return TIME_ZONE_ID_UNKNOWN;
  }
  if (!Compute(zone, CurrentYear(), *info)) return TIME_ZONE_ID_INVALID;
  // Compute clears the structure first, so month 0 means that it found no yearly rule.
  if (info->DaylightDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  try {
    auto now = zone->get_info(time_point_cast<seconds>(Platform::Now()));
    return now.save != minutes(0) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  } catch (const std::exception&) {
    return TIME_ZONE_ID_INVALID;
  }
}
