// Joins tz-database zone ids with the Windows zone records and labels that
// Outlook items carry, and converts calendar times between UTC and a zone.
#pragma once

#include "wintypes.h"

#include <array>
#include <map>
#include <string>

// The Outlook time-zone structure: 48 bytes, little-endian.
using ZoneRecord = std::array<BYTE, 48>;

// The registry's TZI value, decoded. The change dates are in the
// "day-of-week occurrence" form: month, day of week (0 Sunday), week of the
// month in wDay (1 to 4, 5 the last) and the local time of the change.
struct ZoneRule {
  LONG bias = 0;  // minutes, UTC = local + bias
  LONG standardBias = 0;
  LONG daylightBias = 0;
  SYSTEMTIME standardDate{};
  SYSTEMTIME daylightDate{};
};

ZoneRule ZoneRuleFromRecord(const ZoneRecord& record);
ZoneRecord ZoneRecordFromRule(const ZoneRule& rule);
// The registry's 44-byte TZI form.
void ZoneRuleToTzi(const ZoneRule& rule, BYTE tzi[44]);
ZoneRule ZoneRuleFromTzi(const BYTE tzi[44]);
// Conversions by a zone rule, applied to every year as the original does.
bool ZoneRuleUtcToLocal(const ZoneRule& rule, const SYSTEMTIME& utc, SYSTEMTIME& local);
bool ZoneRuleLocalToUtc(const ZoneRule& rule, const SYSTEMTIME& local, SYSTEMTIME& utc);

class TimeZoneTable {
 public:
  // Reads the Windows zones of the fixed tables from the local machine's
  // registry (filling the subtree first when it is missing).
  TimeZoneTable();

  bool GetZoneInfo(const std::u16string& zoneId, ZoneRecord& record) const;
  bool GetLabel(const std::u16string& zoneId, std::u16string& label) const;
  bool FindByLabel(const ZoneRecord& record, const std::u16string& label, std::u16string& zoneId) const;
  bool UtcToLocal(const SYSTEMTIME& utc, const std::u16string& zoneId, SYSTEMTIME& local) const;
  bool LocalToUtc(const SYSTEMTIME& local, const std::u16string& zoneId, SYSTEMTIME& utc) const;

  static std::string RecordText(const ZoneRecord& record);
  static std::string LooseRecordText(const ZoneRecord& record);

 private:
  std::map<std::u16string, std::string> zoneData_;
  std::map<std::u16string, std::u16string> zoneLabel_;
  std::map<std::u16string, std::u16string> zoneByLabel_;
  std::map<std::string, std::u16string> zoneByRecord_;
};

// The process's table, built on first use; released when the add-in unloads.
TimeZoneTable* GetTimeZoneTable();
void ReleaseTimeZoneTable();

// The registry key under HKEY_LOCAL_MACHINE that holds one subkey per Windows zone.
extern const char kTimeZonesKey[];

// Writes, for every Windows zone of the fixed table, its "TZI" and "Display"
// values under kTimeZonesKey, computed from the system's tz database with the
// change rules in force in referenceYear (0: the current year). True when
// every value was written.
bool FillTimeZoneRegistry(int referenceYear = 0);
// The record and label of one Windows zone, computed from the tz database.
bool ComputeWindowsZone(const std::string& windowsZone, int referenceYear, ZoneRule& rule, std::string& label);

// The machine's own zone (TZ, else /etc/localtime; UTC when neither names a
// known zone), with the tz database's full history.
bool MachineUtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local);
bool MachineLocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc);
