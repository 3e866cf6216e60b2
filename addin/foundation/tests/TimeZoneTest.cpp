#include "DateTime.h"
#include "StringUtils.h"
#include "TestSupport.h"
#include "TimeZoneTable.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

SYSTEMTIME At(int y, int mo, int d, int h, int mi) {
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(mo);
  st.wDay = WORD(d);
  st.wHour = WORD(h);
  st.wMinute = WORD(mi);
  return st;
}

std::string Text(const SYSTEMTIME& st) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  return buf;
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::UseZoneRulesOf2025(); }
  TimeZoneTable& table() { return *GetTimeZoneTable(); }
};

TEST_F(TimeZoneTest, RegistryRecordOfEasternTime) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kTimeZonesKey) + "\\Eastern Standard Time").c_str(), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  BYTE tzi[44];
  DWORD size = sizeof(tzi), type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "TZI", nullptr, &type, tzi, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(size, 44u);
  RegCloseKey(key);

  ZoneRecord record;
  ASSERT_TRUE(table().GetZoneInfo(u"America/New_York", record));
  ZoneRule rule = ZoneRuleFromRecord(record);
  EXPECT_EQ(rule.bias, 300);
  EXPECT_EQ(rule.standardBias, 0);
  EXPECT_EQ(rule.daylightBias, -60);
  // Second Sunday of March and first Sunday of November, both at 2:00.
  EXPECT_EQ(rule.daylightDate.wMonth, 3);
  EXPECT_EQ(rule.daylightDate.wDayOfWeek, 0);
  EXPECT_EQ(rule.daylightDate.wDay, 2);
  EXPECT_EQ(rule.daylightDate.wHour, 2);
  EXPECT_EQ(rule.standardDate.wMonth, 11);
  EXPECT_EQ(rule.standardDate.wDay, 1);
  EXPECT_EQ(rule.standardDate.wHour, 2);
  EXPECT_EQ(record[12], 0);
  EXPECT_EQ(record[30], 0);

  ASSERT_TRUE(table().GetZoneInfo(u"Europe/London", record));
  rule = ZoneRuleFromRecord(record);
  EXPECT_EQ(rule.bias, 0);
  EXPECT_EQ(rule.daylightDate.wDay, 5);  // last Sunday of March at 1:00
  EXPECT_EQ(rule.daylightDate.wHour, 1);
  EXPECT_EQ(rule.standardDate.wMonth, 10);
  EXPECT_EQ(rule.standardDate.wHour, 2);

  std::u16string label;
  ASSERT_TRUE(table().GetLabel(u"America/New_York", label));
  EXPECT_EQ(label, u"(UTC-05:00) Eastern Standard Time");
}

TEST_F(TimeZoneTest, TableBIdsShareTheirWindowsZoneAndTableAOnlyIdsHaveNoData) {
  ZoneRecord london, dublin, lisbon, record;
  ASSERT_TRUE(table().GetZoneInfo(u"Europe/London", london));
  ASSERT_TRUE(table().GetZoneInfo(u"Europe/Dublin", dublin));
  ASSERT_TRUE(table().GetZoneInfo(u"Europe/Lisbon", lisbon));
  EXPECT_EQ(london, dublin);
  EXPECT_EQ(london, lisbon);
  ASSERT_TRUE(table().GetZoneInfo(u"America/Los_Angeles", record));
  // Current and old names of the tz database share their Windows zone.
  ZoneRecord kolkata, calcutta;
  ASSERT_TRUE(table().GetZoneInfo(u"Asia/Kolkata", kolkata));
  ASSERT_TRUE(table().GetZoneInfo(u"Asia/Calcutta", calcutta));
  EXPECT_EQ(kolkata, calcutta);
  for (const char16_t* id : {u"America/Buenos_Aires", u"America/Argentina/Buenos_Aires", u"America/Indianapolis",
                             u"Etc/GMT+12", u"Pacific/Chatham", u"Etc/UTC"})
    EXPECT_TRUE(table().GetZoneInfo(id, record)) << ToUtf8(id);
  for (const char16_t* id : {u"Mars/Olympus"}) {
    EXPECT_FALSE(table().GetZoneInfo(id, record)) << ToUtf8(id);
    SYSTEMTIME out;
    EXPECT_FALSE(table().UtcToLocal(At(2025, 7, 1, 12, 0), id, out));
    EXPECT_FALSE(table().LocalToUtc(At(2025, 7, 1, 12, 0), id, out));
  }
}

TEST_F(TimeZoneTest, FindByLabelThenZoneIdThenLooseRecord) {
  ZoneRecord record{};
  std::u16string id, label;
  // By the machine's label: SA Eastern Standard Time stands for America/Cayenne.
  ASSERT_TRUE(table().GetLabel(u"America/Cayenne", label));
  ASSERT_TRUE(table().FindByLabel(record, label, id));
  EXPECT_EQ(id, u"America/Cayenne");
  // A label that is itself a zone id of the table.
  ASSERT_TRUE(table().FindByLabel(record, u"Europe/Dublin", id));
  EXPECT_EQ(id, u"Europe/Dublin");
  // An unknown label with a known record whose change hours differ.
  ZoneRecord auckland;
  ASSERT_TRUE(table().GetZoneInfo(u"Pacific/Auckland", auckland));
  auckland[22] = 7;
  auckland[40] = 9;
  ASSERT_TRUE(table().FindByLabel(auckland, u"(UTC+12:00) Somewhere", id));
  EXPECT_EQ(id, u"Pacific/Auckland");
  auckland[4] = 1;  // a different standard bias matches nothing
  EXPECT_FALSE(table().FindByLabel(auckland, u"(UTC+12:00) Somewhere", id));
}

TEST_F(TimeZoneTest, EmptyZoneIdIsUtc) {
  SYSTEMTIME out;
  ASSERT_TRUE(table().UtcToLocal(At(2025, 7, 1, 12, 0), u"", out));
  EXPECT_EQ(Text(out), "2025-07-01T12:00");
  ASSERT_TRUE(table().UtcToLocal(At(2025, 7, 1, 12, 0), u"America/New_York", out));
  EXPECT_EQ(Text(out), "2025-07-01T08:00");
}

// Python's zoneinfo judges the conversions on both sides of the 2025 changes.
// Local times in a skipped or repeated hour are left out: there the
// original's rule (first occurrence) and zoneinfo's fold are compared apart.
TEST_F(TimeZoneTest, ConversionsAgreeWithPythonZoneinfo) {
  struct Window {
    const char* zone;
    int month, day;
  } windows[] = {
      {"America/New_York", 3, 9},  {"America/New_York", 11, 2}, {"Europe/London", 3, 30}, {"Europe/London", 10, 26},
      {"Europe/Berlin", 3, 30},    {"Europe/Dublin", 10, 26},   {"America/Los_Angeles", 3, 9},
      {"Australia/Sydney", 4, 6},  {"Australia/Sydney", 10, 5}, {"Pacific/Auckland", 9, 28},
      {"America/Santiago", 4, 6},  {"America/Santiago", 9, 7},  {"Asia/Calcutta", 6, 1},
  };
  std::ostringstream input;
  std::vector<std::string> mine;
  for (const Window& w : windows) {
    for (int step = -48; step <= 48; ++step) {  // half-hour steps, a day either side
      int minutes = step * 30;
      auto base = DateTime(WORD(w.day), WORD(w.month), 2025, 0, 0, 0, 0).AddMinutes(minutes);
      SYSTEMTIME st = base->systemTime();
      SYSTEMTIME local, utc;
      ASSERT_TRUE(table().UtcToLocal(st, FromUtf8(w.zone), local));
      ASSERT_TRUE(table().LocalToUtc(st, FromUtf8(w.zone), utc));
      input << "U " << w.zone << " " << Text(st) << "\n" << "L " << w.zone << " " << Text(st) << "\n";
      mine.push_back(Text(local));
      mine.push_back(Text(utc));
    }
  }
  const char* script = R"PY(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
for line in sys.stdin:
    kind, zone, text = line.split()
    t = datetime.strptime(text, "%Y-%m-%dT%H:%M")
    z = ZoneInfo(zone)
    if kind == "U":
        print(t.replace(tzinfo=timezone.utc).astimezone(z).strftime("%Y-%m-%dT%H:%M"))
    else:
        a = t.replace(tzinfo=z, fold=0).astimezone(timezone.utc)
        b = t.replace(tzinfo=z, fold=1).astimezone(timezone.utc)
        print("SKIP" if a != b else a.strftime("%Y-%m-%dT%H:%M"))
)PY";
  std::string scriptPath = testsupport::NewDir("py") + "/zones.py";
  testsupport::WriteFile(scriptPath, script);
  int rc = -1;
  std::string out = testsupport::Run("/usr/bin/python3 " + testsupport::ShellQuote(scriptPath), input.str(), &rc);
  ASSERT_EQ(rc, 0);
  std::vector<std::string> theirs = SplitString(out, std::string("\n"));
  ASSERT_EQ(theirs.size(), mine.size());
  std::vector<std::string> inputs = SplitString(input.str(), std::string("\n"));
  int compared = 0;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (theirs[i] == "SKIP") continue;
    EXPECT_EQ(mine[i], theirs[i]) << inputs[i];
    ++compared;
  }
  EXPECT_GT(compared, 2400);
}

TEST_F(TimeZoneTest, WindowsRuleForSouthernHemisphere) {
  ZoneRecord record;
  ASSERT_TRUE(table().GetZoneInfo(u"Australia/Sydney", record));
  ZoneRule rule = ZoneRuleFromRecord(record);
  EXPECT_EQ(rule.bias, -600);
  EXPECT_EQ(rule.daylightDate.wMonth, 10);
  EXPECT_EQ(rule.standardDate.wMonth, 4);
  // The change rule applies to every year: 2030 follows the 2025 rule.
  SYSTEMTIME local;
  ASSERT_TRUE(ZoneRuleUtcToLocal(rule, At(2030, 1, 15, 0, 0), local));
  EXPECT_EQ(Text(local), "2030-01-15T11:00");
  ASSERT_TRUE(ZoneRuleUtcToLocal(rule, At(2030, 7, 15, 0, 0), local));
  EXPECT_EQ(Text(local), "2030-07-15T10:00");
}

// A machine whose hive cannot be written still gets its zones, computed
// straight from the tz database.
TEST(TimeZoneTableFallback, UnwritableMachineHive) {
  testsupport::TempDir();
  std::string saved = std::getenv("PAIRWELL_MACHINE_HIVE");
  setenv("PAIRWELL_MACHINE_HIVE", "/dev/null/machine.reg", 1);
  ReleaseTimeZoneTable();
  ZoneRecord record;
  EXPECT_TRUE(GetTimeZoneTable()->GetZoneInfo(u"Europe/Paris", record));
  setenv("PAIRWELL_MACHINE_HIVE", saved.c_str(), 1);
  ReleaseTimeZoneTable();
}

// Another process may have made the subtree and not yet written its zones:
// the missing zones are computed, so a zone is still found by its label and
// not mistaken for another one with the same rules.
TEST(TimeZoneTableFallback, SubtreeStillBeingFilled) {
  std::string saved = std::getenv("PAIRWELL_MACHINE_HIVE");
  setenv("PAIRWELL_MACHINE_HIVE", (testsupport::TempDir() + "/half-filled.reg").c_str(), 1);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTimeZonesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
  ReleaseTimeZoneTable();
  ZoneRecord record;
  std::u16string label, zone;
  EXPECT_TRUE(GetTimeZoneTable()->GetZoneInfo(u"Europe/Berlin", record));
  ASSERT_TRUE(GetTimeZoneTable()->GetLabel(u"Europe/Berlin", label));
  EXPECT_TRUE(GetTimeZoneTable()->FindByLabel(record, label, zone));
  EXPECT_EQ(u"Europe/Berlin", zone);
  setenv("PAIRWELL_MACHINE_HIVE", saved.c_str(), 1);
  ReleaseTimeZoneTable();
}

}  // namespace
