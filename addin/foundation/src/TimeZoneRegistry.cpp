// The registry's time-zone subtree, filled from the system's tz database,
// and the machine's own zone.
#include "StringUtils.h"
#include "TimeMath.h"
#include "TimeZoneNames.h"
#include "TimeZoneTable.h"
#include "timezoneapi.h"
#include "winsys.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono;

namespace {


// locate_zone throws for an unknown name; callers get null instead. The zone belongs to the tz
// database and is not to be freed.
const date::time_zone* FindZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string Label(const std::string& windowsZone, LONG bias) {
  // Bias is UTC minus local time, so its sign flips: -330 gives +05:30. The sign is printed apart
  // from the hours, since -30 / 60 is 0 and would lose it.
  int offset = -bias;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "(UTC%c%02d:%02d) ", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return buf + windowsZone;
}

int CurrentYear() {
  auto now = date::floor<date::days>(Platform::Now());
  return int(date::year_month_day(now).year());
}

const date::time_zone* MachineZone() { return FindZone(Platform::MachineTimeZoneName()); }

ZoneRule RuleOf(const TIME_ZONE_INFORMATION& info) {
  ZoneRule rule;
  rule.bias = info.Bias;
  rule.standardBias = info.StandardBias;
  rule.daylightBias = info.DaylightBias;
  rule.standardDate = info.StandardDate;
  rule.daylightDate = info.DaylightDate;
  return rule;
}

bool ToSys(const SYSTEMTIME& st, date::sys_time<milliseconds>& t) {
  int64_t ticks;
  if (!timemath::ToTicks(st, ticks)) return false;
  // 134774 days lie between the two epochs; dates before 1970 give negative milliseconds.
  const int64_t unixEpoch = timemath::DaysFrom1601(1970, 1, 1) * timemath::kTicksPerDay;
  t = date::sys_time<milliseconds>(milliseconds((ticks - unixEpoch) / timemath::kTicksPerMs));
  return true;
}

bool FromSys(date::sys_time<milliseconds> t, SYSTEMTIME& st) {
  const int64_t unixEpoch = timemath::DaysFrom1601(1970, 1, 1) * timemath::kTicksPerDay;
  return timemath::FromTicks(unixEpoch + t.time_since_epoch().count() * timemath::kTicksPerMs, st);
}

}  // namespace

bool ComputeWindowsZone(const std::string& windowsZone, int referenceYear, ZoneRule& rule, std::string& label) {
  const char* source = nullptr;
  for (const auto& row : kWindowsToZone)
    if (windowsZone == row.first) source = row.second;
  TIME_ZONE_INFORMATION info;
  // A reference year of 0 or less means the current year. The outputs stay untouched when the name
  // is not in the table or the platform call fails.
  if (!source || !Platform::TimeZoneInformationFor(source, referenceYear > 0 ? referenceYear : CurrentYear(), info))
    return false;
  rule = RuleOf(info);
  label = Label(windowsZone, rule.bias);
  return true;
}

bool FillTimeZoneRegistry(int referenceYear) {
  bool all = true;
  for (const auto& row : kWindowsToZone) {
    ZoneRule rule;
    std::string label;
    if (!ComputeWindowsZone(row.first, referenceYear, rule, label)) {
      // A zone that cannot be computed is left out and the rest still written, so false can mean a
      // partly filled subtree.
      all = false;
      continue;
    }
    BYTE tzi[44];
    ZoneRuleToTzi(rule, tzi);
    std::string path = std::string(kTimeZonesKey) + "\\" + row.first;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
      return false;  // the machine hive is not writable: no point in going on
    // The string size counts the terminating zero. The key is closed before the result is tested,
    // so a failed write leaks no handle.
    bool ok = RegSetValueExA(key, "TZI", 0, REG_BINARY, tzi, sizeof(tzi)) == ERROR_SUCCESS &&
              RegSetValueExA(key, "Display", 0, REG_SZ, reinterpret_cast<const BYTE*>(label.c_str()),
                             DWORD(label.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (!ok) return false;
  }
  return all;
}

bool MachineUtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local) {
  date::sys_time<milliseconds> t;
  if (!ToSys(utc, t)) return false;
  const date::time_zone* zone = MachineZone();
  // Without a known machine zone the time passes through as UTC.
  if (!zone) return FromSys(t, local);
  try {
    auto lt = zone->to_local(t);
    // The local clock reading is wrapped as a sys_time only so that FromSys can split it into
    // fields; it is no longer an instant.
    return FromSys(date::sys_time<milliseconds>(lt.time_since_epoch()), local);
  } catch (const std::exception&) {
    return false;
  }
}

bool MachineLocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  date::sys_time<milliseconds> t;
  if (!ToSys(local, t)) return false;
  const date::time_zone* zone = MachineZone();
  if (!zone) return FromSys(t, utc);
  try {
    // The repeated hour reads as its first occurrence; a skipped time moves on with the change.
    auto lt = date::local_time<milliseconds>(t.time_since_epoch());
    // Naming a choice keeps to_sys from throwing on ambiguous or missing times: with clocks going
    // back from UTC-4 to UTC-5, 01:30 becomes 05:30 UTC.
    return FromSys(zone->to_sys(lt, date::choose::earliest), utc);
  } catch (const std::exception&) {
    return false;
  }
}
