/*
 * Keeps daylight-saving rules in two byte layouts and converts times by them. The table is built
 * on the first GetTimeZoneTable call, and again after a release, from the registry or, for zones
 * that cannot be read there, from computed rules; its maps then answer lookups by zone id, label
 * or record. UtcToLocal and LocalToUtc fetch a zone's record, decode it to a ZoneRule and leave
 * the arithmetic to the ZoneRule functions, which work in ticks. g_tableLock guards creation and
 * release of the table, not the use of the pointer handed out.
 */
#include "TimeZoneTable.h"

#include "Logger.h"
#include "StringUtils.h"
#include "TimeMath.h"
#include "TimeZoneNames.h"
#include "winsys.h"

#include <cstring>
#include <memory>
#include <mutex>

using namespace timemath;

const char kTimeZonesKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

namespace {

// Bytes are written lowest first whatever the host's order; going through uint32_t makes the
// shifts well defined for negative values: -60 is stored as C4 FF FF FF.
void PutLong(BYTE* p, LONG v) {
  uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = BYTE(u >> (8 * i));
}
LONG GetLong(const BYTE* p) { return LONG(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); }
void PutWord(BYTE* p, WORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
WORD GetWord(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

void PutSystemTime(BYTE* p, const SYSTEMTIME& st) {
  const WORD fields[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  for (int i = 0; i < 8; ++i) PutWord(p + 2 * i, fields[i]);
}
SYSTEMTIME GetSystemTime(const BYTE* p) {
  SYSTEMTIME st;
  st.wYear = GetWord(p);
  st.wMonth = GetWord(p + 2);
  st.wDayOfWeek = GetWord(p + 4);
  st.wDay = GetWord(p + 6);
  st.wHour = GetWord(p + 8);
  st.wMinute = GetWord(p + 10);
  st.wSecond = GetWord(p + 12);
  st.wMilliseconds = GetWord(p + 14);
  return st;
}

// Local time of a change in the given year, in the offset before the change.
bool ChangeTicks(const SYSTEMTIME& date, int year, int64_t& ticks) {
  if (date.wMonth < 1 || date.wMonth > 12 || date.wHour > 23 || date.wMinute > 59 || date.wSecond > 59 ||
      date.wMilliseconds > 999)
    return false;
  int day;
  int dim = DaysInMonth(year, date.wMonth);
  if (date.wYear != 0) {
    day = date.wDay;  // an absolute date
    if (day < 1 || day > dim) return false;
  } else {
    if (date.wDayOfWeek > 6 || date.wDay < 1 || date.wDay > 5) return false;
    // wDay counts the occurrence of the weekday. Second Sunday of March 2024: the 1st is a Friday
    // (5), so 1 + (0 - 5 + 7) % 7 + 7 = 10. Occurrence 5 means the last one: for Sundays in
    // October 2024 the sum is 34, which the loop takes back to 27.
    int first = DayOfWeek(year, date.wMonth, 1);
    day = 1 + (date.wDayOfWeek - first + 7) % 7 + (date.wDay - 1) * 7;
    while (day > dim) day -= 7;
  }
  ticks = DaysFrom1601(year, date.wMonth, day) * kTicksPerDay +
          (int64_t(date.wHour) * 3600 + date.wMinute * 60 + date.wSecond) * kTicksPerSecond +
          date.wMilliseconds * kTicksPerMs;
  return true;
}

// The end is exclusive. When the start comes later in the year than the end, as in the southern
// hemisphere, daylight time is what lies outside end to start: with October to April, January is
// in and July is out.
bool InRange(int64_t t, int64_t start, int64_t end) {
  return start < end ? (t >= start && t < end) : !(t >= end && t < start);
}

}  // namespace

// Record offsets: the three biases at 0, 4 and 8, the standard date at 14 and the daylight date at
// 32, with a zero word before each date. The 44-byte TZI form has no such words, so its dates
// start at 12 and 28.
ZoneRule ZoneRuleFromRecord(const ZoneRecord& r) {
  ZoneRule rule;
  rule.bias = GetLong(&r[0]);
  rule.standardBias = GetLong(&r[4]);
  rule.daylightBias = GetLong(&r[8]);
  rule.standardDate = GetSystemTime(&r[14]);
  rule.daylightDate = GetSystemTime(&r[32]);
  return rule;
}

ZoneRecord ZoneRecordFromRule(const ZoneRule& rule) {
  ZoneRecord r{};
  PutLong(&r[0], rule.bias);
  PutLong(&r[4], rule.standardBias);
  PutLong(&r[8], rule.daylightBias);
  PutWord(&r[12], 0);
  PutSystemTime(&r[14], rule.standardDate);
  PutWord(&r[30], 0);
  PutSystemTime(&r[32], rule.daylightDate);
  return r;
}

void ZoneRuleToTzi(const ZoneRule& rule, BYTE tzi[44]) {
  PutLong(tzi, rule.bias);
  PutLong(tzi + 4, rule.standardBias);
  PutLong(tzi + 8, rule.daylightBias);
  PutSystemTime(tzi + 12, rule.standardDate);
  PutSystemTime(tzi + 28, rule.daylightDate);
}

ZoneRule ZoneRuleFromTzi(const BYTE tzi[44]) {
  ZoneRule rule;
  rule.bias = GetLong(tzi);
  rule.standardBias = GetLong(tzi + 4);
  rule.daylightBias = GetLong(tzi + 8);
  rule.standardDate = GetSystemTime(tzi + 12);
  rule.daylightDate = GetSystemTime(tzi + 28);
  return rule;
}

bool ZoneRuleUtcToLocal(const ZoneRule& rule, const SYSTEMTIME& utc, SYSTEMTIME& local) {
  int64_t t;
  if (!ToTicks(utc, t)) return false;
  LONG bias = rule.bias;
  // A zero month in either date means the zone has no changes, and the plain bias applies.
  if (rule.standardDate.wMonth != 0 && rule.daylightDate.wMonth != 0) {
    SYSTEMTIME approx;
    // The changes are looked up for the local year, which can differ from the UTC year: at bias
    // -600, 2023-12-31 20:00 UTC is already 2024 local.
    if (!FromTicks(t - int64_t(rule.bias + rule.standardBias) * kTicksPerMinute, approx)) return false;
    int64_t dstStart, dstEnd;
    if (!ChangeTicks(rule.daylightDate, approx.wYear, dstStart) || !ChangeTicks(rule.standardDate, approx.wYear, dstEnd))
      return false;
    // The changes as instants: the start is given in standard time, the end in daylight time.
    dstStart += int64_t(rule.bias + rule.standardBias) * kTicksPerMinute;
    // With bias -60 and daylightBias -60, an end at 03:00 local is 01:00 UTC.
    dstEnd += int64_t(rule.bias + rule.daylightBias) * kTicksPerMinute;
    bias += InRange(t, dstStart, dstEnd) ? rule.daylightBias : rule.standardBias;
  }
  return FromTicks(t - int64_t(bias) * kTicksPerMinute, local);
}

bool ZoneRuleLocalToUtc(const ZoneRule& rule, const SYSTEMTIME& local, SYSTEMTIME& utc) {
  int64_t t;
  if (!ToTicks(local, t)) return false;
  LONG bias = rule.bias;
  if (rule.standardDate.wMonth != 0 && rule.daylightDate.wMonth != 0) {
    // Both changes stay in the local clock as given, so no bias is added before comparing. A
    // skipped time counts as daylight time: with a start at 02:00, 02:30 uses the daylight bias.
    int64_t dstStart, dstEnd;
    if (!ChangeTicks(rule.daylightDate, local.wYear, dstStart) || !ChangeTicks(rule.standardDate, local.wYear, dstEnd))
      return false;
    // A time in the repeated hour counts as daylight time (its first occurrence).
    bias += InRange(t, dstStart, dstEnd) ? rule.daylightBias : rule.standardBias;
  }
  return FromTicks(t + int64_t(bias) * kTicksPerMinute, utc);
}

// ---------------------------------------------------------------- the table

namespace {

bool ReadWindowsZone(const char* windowsZone, ZoneRecord& record, std::u16string& label) {
  std::string path = std::string(kTimeZonesKey) + "\\" + windowsZone;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  BYTE tzi[44];
  DWORD type = 0, size = sizeof(tzi);
  // Any size but 44 bytes makes the zone count as unreadable, and the caller computes it.
  bool ok = RegQueryValueExA(key, "TZI", nullptr, &type, tzi, &size) == ERROR_SUCCESS && size == sizeof(tzi);
  char display[128 * 4 + 1];  // 128 characters of UTF-8
  // One byte is held back for the zero added below, as registry strings need not be terminated.
  DWORD displaySize = sizeof(display) - 1;
  ok = ok && RegQueryValueExA(key, "Display", nullptr, &type, reinterpret_cast<BYTE*>(display), &displaySize) ==
                 ERROR_SUCCESS;
  RegCloseKey(key);
  if (!ok) return false;
  display[displaySize] = 0;
  record = ZoneRecordFromRule(ZoneRuleFromTzi(tzi));
  label = FromUtf8(std::string(display));  // stops at the value's terminating zero
  return true;
}

bool TimeZonesKeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTimeZonesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::mutex g_tableLock;
std::unique_ptr<TimeZoneTable> g_table;

}  // namespace

std::string TimeZoneTable::RecordText(const ZoneRecord& record) { return BytesToHex(record.data(), record.size()); }

// Blanks the change hours so that records differing only there share a key in zoneByRecord_; the
// offsets are 14 + 8 and 32 + 8.
std::string TimeZoneTable::LooseRecordText(const ZoneRecord& record) {
  ZoneRecord loose = record;
  loose[22] = loose[23] = 0;  // hour of the standard change
  loose[40] = loose[41] = 0;  // hour of the daylight change
  return RecordText(loose);
}

TimeZoneTable::TimeZoneTable() {
  // A machine without the subtree gets it from the tz database. When the
  // machine hive cannot be written the computed zones are used directly.
  bool fromRegistry = TimeZonesKeyExists() || (FillTimeZoneRegistry() && TimeZonesKeyExists());
  std::map<std::string, std::pair<std::string, std::u16string>> windows;  // name -> record text, label
  for (const ZoneNamePair& row : kWindowsToZone) {
    ZoneRecord record;
    std::u16string label;
    // A zone missing from the subtree (another process may be filling it
    // right now) is computed, so the table never lacks a zone.
    bool ok = fromRegistry && ReadWindowsZone(row.first, record, label);
    if (!ok) {
      ZoneRule rule;
      std::string narrowLabel;
      ok = ComputeWindowsZone(row.first, 0, rule, narrowLabel);
      record = ZoneRecordFromRule(rule);
      label = FromUtf8(narrowLabel);
    }
    if (!ok) continue;
    std::u16string zoneId = FromUtf8(row.second);
    // Rows with equal keys overwrite each other, so the last one in the table wins; the label map
    // works the same way.
    zoneByRecord_[LooseRecordText(record)] = zoneId;
    zoneByLabel_[label] = zoneId;
    windows[row.first] = {RecordText(record), label};
  }
  // Second pass, from zone id to Windows zone: ids naming the same Windows zone share its record
  // and label. It needs the first pass complete.
  for (const ZoneNamePair& row : kZoneToWindows) {
    auto it = windows.find(row.second);
    if (it == windows.end()) continue;
    std::u16string zoneId = FromUtf8(row.first);
    zoneData_[zoneId] = it->second.first;
    zoneLabel_[zoneId] = it->second.second;
  }
}

bool TimeZoneTable::GetZoneInfo(const std::u16string& zoneId, ZoneRecord& record) const {
  auto it = zoneData_.find(zoneId);
  if (it == zoneData_.end()) return false;
  std::vector<BYTE> bytes = HexToBytes(it->second);
  if (bytes.size() != record.size()) return false;
  std::memcpy(record.data(), bytes.data(), record.size());
  return true;
}

bool TimeZoneTable::GetLabel(const std::u16string& zoneId, std::u16string& label) const {
  auto it = zoneLabel_.find(zoneId);
  if (it == zoneLabel_.end()) return false;
  label = it->second;
  return true;
}

// Tries the label first, then the label taken as a zone id, and the record last, ignoring its
// change hours. zoneId keeps its value when nothing matches.
bool TimeZoneTable::FindByLabel(const ZoneRecord& record, const std::u16string& label, std::u16string& zoneId) const {
  auto byLabel = zoneByLabel_.find(label);
  if (byLabel != zoneByLabel_.end()) {
    zoneId = byLabel->second;
    return true;
  }
  LogMessage(Logger::INFO, u"Unable to get by label " + label);
  if (zoneData_.count(label)) {
    zoneId = label;
    return true;
  }
  auto byRecord = zoneByRecord_.find(LooseRecordText(record));
  if (byRecord != zoneByRecord_.end()) {
    zoneId = byRecord->second;
    return true;
  }
  return false;
}

bool TimeZoneTable::UtcToLocal(const SYSTEMTIME& utc, const std::u16string& zoneId, SYSTEMTIME& local) const {
  // An empty id means no conversion; an unknown one fails.
  if (zoneId.empty()) {
    local = utc;
    return true;
  }
  ZoneRecord record;
  if (!GetZoneInfo(zoneId, record)) return false;
  return ZoneRuleUtcToLocal(ZoneRuleFromRecord(record), utc, local);
}

bool TimeZoneTable::LocalToUtc(const SYSTEMTIME& local, const std::u16string& zoneId, SYSTEMTIME& utc) const {
  if (zoneId.empty()) {
    utc = local;
    return true;
  }
  ZoneRecord record;
  if (!GetZoneInfo(zoneId, record)) return false;
  return ZoneRuleLocalToUtc(ZoneRuleFromRecord(record), local, utc);
}

TimeZoneTable* GetTimeZoneTable() {
  // The lock is held while the table is built, so other callers wait for it. The mutex is not
  // recursive, so the constructor must not call back here.
  std::lock_guard<std::mutex> guard(g_tableLock);
  if (!g_table) g_table = std::make_unique<TimeZoneTable>();
  return g_table.get();
}

// Pointers handed out earlier become invalid; the next GetTimeZoneTable builds a new table.
void ReleaseTimeZoneTable() {
  std::lock_guard<std::mutex> guard(g_tableLock);
  g_table.reset();
}
