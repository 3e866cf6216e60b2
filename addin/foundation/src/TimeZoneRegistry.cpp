// The registry's time-zone subtree, filled from the system's tz database,
// and the machine's own zone.
#include "StringUtils.h"
#include "TimeMath.h"
#include "TimeZoneTable.h"
#include "timezoneapi.h"
#include "winsys.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono;

namespace {

// The tz-database zone whose current rules each Windows zone follows.
const std::pair<const char*, const char*> kWindowsZoneSource[] = {
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Armenian Standard Time", "Asia/Yerevan"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"Caucasus Standard Time", "Europe/Samara"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Central Asia Standard Time", "Asia/Bishkek"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
    {"Central Standard Time", "America/Chicago"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Dateline Standard Time", "Etc/GMT+12"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Eastern Standard Time", "America/New_York"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"FLE Standard Time", "Europe/Helsinki"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenland Standard Time", "America/Nuuk"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Jordan Standard Time", "Asia/Amman"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Mexico Standard Time", "America/Mexico_City"},
    {"Mexico Standard Time 2", "America/Mazatlan"},
    {"Mid-Atlantic Standard Time", "America/Noronha"},
    {"Middle East Standard Time", "Asia/Beirut"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Mountain Standard Time", "America/Denver"},
    {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
    {"Myanmar Standard Time", "Asia/Yangon"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Namibia Standard Time", "Africa/Windhoek"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Pacific Standard Time (Mexico)", "America/Tijuana"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
};

const date::time_zone* FindZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string Label(const std::string& windowsZone, LONG bias) {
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
  for (const auto& row : kWindowsZoneSource)
    if (windowsZone == row.first) source = row.second;
  TIME_ZONE_INFORMATION info;
  if (!source || !Platform::TimeZoneInformationFor(source, referenceYear > 0 ? referenceYear : CurrentYear(), info))
    return false;
  rule = RuleOf(info);
  label = Label(windowsZone, rule.bias);
  return true;
}

bool FillTimeZoneRegistry(int referenceYear) {
  bool all = true;
  for (const auto& row : kWindowsZoneSource) {
    ZoneRule rule;
    std::string label;
    if (!ComputeWindowsZone(row.first, referenceYear, rule, label)) {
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
  if (!zone) return FromSys(t, local);
  try {
    auto lt = zone->to_local(t);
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
    return FromSys(zone->to_sys(lt, date::choose::earliest), utc);
  } catch (const std::exception&) {
    return false;
  }
}
