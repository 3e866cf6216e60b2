/*
 * Holds a moment as UTC calendar fields, or a plain date, and converts it to and from ISO 8601
 * text, iCalendar text and local times. The parsers split text into fields, check them with Valid
 * and then shift by offset or zone to reach UTC. Dates without a time skip zone handling, because
 * a shift could move them to another day. Failure shows as a null pointer or false, so results
 * need a check before use.
 */
#include "DateTime.h"

#include "Logger.h"
#include "StringUtils.h"
#include "TimeMath.h"
#include "TimeZoneTable.h"
#include "winsys.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

using namespace timemath;

namespace {

std::u16string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::u16string Format(const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return FromUtf8(buf);
}

// Argument order is day, month, year. The casts do no range check, so the parsers pass their
// numbers through Valid before building a DateTime.
SYSTEMTIME Fields(int day, int month, int year, int hour, int minute, int second, int ms) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  st.wMilliseconds = WORD(ms);
  return st;
}

bool Valid(const SYSTEMTIME& st) {
  int64_t ticks;
  return ToTicks(st, ticks);
}

// The first up to three digits of a fraction as milliseconds: ".5" is 500.
int FractionToMilliseconds(const std::u16string& text) {
  // Digits after the third are cut, not rounded, and reading stops at the first other character,
  // which drops a closing Z: "1239Z" gives 123. Fewer digits are filled up: "07" gives 7, then 70.
  int ms = 0, digits = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    if (digits < 3) {
      ms = ms * 10 + (c - u'0');
      ++digits;
    }
  }
  if (digits == 0) return 0;
  while (digits++ < 3) ms *= 10;
  return ms;
}

}  // namespace

DateTime::DateTime() : time_{}, dateOnly_(false) {}

DateTime::DateTime(WORD day, WORD month, WORD year, WORD hour, WORD minute, WORD second, WORD milliseconds)
    : time_(Fields(day, month, year, hour, minute, second, milliseconds)), dateOnly_(false) {}

DateTime::DateTime(WORD day, WORD month, WORD year) : time_(Fields(day, month, year, 0, 0, 0, 0)), dateOnly_(true) {}

DateTime::DateTime(const SYSTEMTIME& time) : time_(time), dateOnly_(false) {}

std::unique_ptr<DateTime> DateTime::Create(const SYSTEMTIME& time) {
  SYSTEMTIME st = time;
  st.wMilliseconds = 0;
  auto value = std::make_unique<DateTime>(st);
  if (time.wMilliseconds >= 500) return value->AddSeconds(1);
  return value;
}

bool DateTime::ToFileTicks(LONGLONG& ticks) const {
  int64_t t;
  if (!ToTicks(time_, t)) return false;
  ticks = t;
  return true;
}

// ---------------------------------------------------------------- ISO 8601

std::u16string DateTime::ToIso8601(const DateTime& v) {
  // The synchronizer's pairing file relies on these widths: with a time the text has 24
  // characters, as a plain date 10.
  std::u16string date = Format("%04d-%02d-%02d", v.year(), v.month(), v.day());
  if (v.IsDateOnly()) return date;
  return date + Format("T%02d:%02d:%02d.%03dZ", v.hour(), v.minute(), v.second(), v.milliseconds());
}

std::unique_ptr<DateTime> DateTime::ParseIso8601(const std::u16string& text) {
  std::vector<std::u16string> parts = SplitString(text, u"T");
  if (parts.size() != 2 && text.size() != 10) return nullptr;
  if (parts.empty()) return nullptr;
  std::vector<std::u16string> date = SplitString(parts[0], u"-");
  if (date.size() != 3) return nullptr;
  int year = ParseInt(date[0]), month = ParseInt(date[1]), day = ParseInt(date[2]);
  // Ten characters mean a plain date such as 2024-05-01; other lengths need a date and a time
  // around one T.
  if (text.size() == 10) {
    if (!Valid(Fields(day, month, year, 0, 0, 0, 0))) return nullptr;
    return std::make_unique<DateTime>(WORD(day), WORD(month), WORD(year));
  }
  if (parts.size() != 2) return nullptr;
  std::vector<std::u16string> time;
  int sign = 0;
  // The date was split off at the T, so a minus here can only open an offset. Without an offset
  // the time is taken as UTC.
  if (parts[1].find(u'-') != std::u16string::npos) {
    time = SplitString(parts[1], u"-");
    sign = -1;
  } else if (parts[1].find(u'+') != std::u16string::npos) {
    time = SplitString(parts[1], u"+");
    sign = 1;
  } else {
    time.push_back(parts[1]);
  }
  if (sign != 0 && time.size() != 2) return nullptr;
  std::vector<std::u16string> hms = SplitString(time[0], u":");
  if (hms.size() != 3) return nullptr;
  std::vector<std::u16string> secs = SplitString(hms[2], u".");
  // The fraction is required: 09:30:00.000Z passes, 09:30:00Z gives null.
  if (secs.size() != 2) return nullptr;
  SYSTEMTIME st = Fields(day, month, year, ParseInt(hms[0]), ParseInt(hms[1]), ParseInt(secs[0]),
                         FractionToMilliseconds(secs[1]));
  if (!Valid(st)) return nullptr;
  auto value = std::make_unique<DateTime>(st);
  if (sign != 0) {
    std::vector<std::u16string> offset = SplitString(time[1], u":");
    if (offset.size() != 2) return nullptr;
    int minutes = ParseInt(offset[0]) * 60 + ParseInt(offset[1]);
    // An offset ahead of UTC is subtracted: 10:00 with +02:00 is 120 minutes, giving 08:00 UTC.
    value = value->AddMinutes(sign > 0 ? -minutes : minutes);
  }
  return value;
}

// ---------------------------------------------------------------- iCalendar

std::u16string DateTime::ToICal(const DateTime& v, const std::u16string& zoneId) {
  if (v.IsDateOnly()) return Format("%04d%02d%02d", v.year(), v.month(), v.day());
  SYSTEMTIME st = v.time_;
  if (!zoneId.empty()) {
    SYSTEMTIME local;
    if (GetTimeZoneTable()->UtcToLocal(v.time_, zoneId, local))
      st = local;
    else
      LogMessage(Logger::SEVERE, u"Unable to convert to to: " + zoneId + u", using UTC values instead");
  }
  std::u16string out = Format("%04d%02d%02dT%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  if (zoneId.empty()) out += u"Z";
  return out;
}

std::unique_ptr<DateTime> DateTime::ParseICal(const std::u16string& input, const std::u16string& zoneId) {
  if (input.empty()) return nullptr;
  std::u16string text = input;
  bool utc = false;
  // A closing Z wins over zoneId, which then goes unused. Other times are read as wall time in
  // that zone and give null if the table cannot convert them.
  if (text.back() == u'Z') {
    text.pop_back();
    utc = true;
  }
  std::vector<std::u16string> parts = SplitString(text, u"T");
  if (parts.empty() || parts.size() > 2) return nullptr;
  // Missing digits read as 0, so 20240501T0930 means 09:30:00; a missing month or day becomes 0
  // and is left to Valid to reject.
  auto field = [](const std::u16string& s, size_t pos, size_t len) {
    return pos < s.size() ? ParseInt(s.substr(pos, len)) : 0;
  };
  int year = field(parts[0], 0, 4), month = field(parts[0], 4, 2), day = field(parts[0], 6, 2);
  if (parts.size() == 1) {
    if (!Valid(Fields(day, month, year, 0, 0, 0, 0))) return nullptr;
    return std::make_unique<DateTime>(WORD(day), WORD(month), WORD(year));
  }
  SYSTEMTIME st = Fields(day, month, year, field(parts[1], 0, 2), field(parts[1], 2, 2), field(parts[1], 4, 2), 0);
  if (!Valid(st)) return nullptr;
  if (!utc) {
    SYSTEMTIME converted;
    if (!GetTimeZoneTable()->LocalToUtc(st, zoneId, converted)) return nullptr;
    st = converted;
  }
  return std::make_unique<DateTime>(st);
}

// ---------------------------------------------------------------- zones

std::unique_ptr<DateTime> DateTime::LocalToUtc(const SYSTEMTIME& local, bool dateOnly) {
  // The date is copied as it stands; converting its midnight could land on the day before or
  // after.
  if (dateOnly) return std::make_unique<DateTime>(local.wDay, local.wMonth, local.wYear);
  SYSTEMTIME utc;
  if (!MachineLocalToUtc(local, utc)) return nullptr;
  return std::make_unique<DateTime>(utc);
}

std::unique_ptr<DateTime> DateTime::ZoneLocalToUtc(const SYSTEMTIME& local, const std::u16string& zoneId,
                                                   bool dateOnly) {
  if (dateOnly) return std::make_unique<DateTime>(local.wDay, local.wMonth, local.wYear);
  SYSTEMTIME utc;
  if (!GetTimeZoneTable()->LocalToUtc(local, zoneId, utc)) return nullptr;
  return std::make_unique<DateTime>(utc);
}

std::unique_ptr<DateTime> DateTime::Now() {
  // The clock is UTC already; going through local time and back would move
  // the repeated hour of an autumn change.
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(Platform::Now());
  // The clock counts from 1970 but ticks count from 1601, so the days between are added as ticks.
  const int64_t unixEpoch = DaysFrom1601(1970, 1, 1) * kTicksPerDay;
  SYSTEMTIME st;
  if (!FromTicks(unixEpoch + int64_t(now.time_since_epoch().count()) * kTicksPerMs, st)) return nullptr;
  return std::make_unique<DateTime>(st);
}

bool DateTime::UtcToLocal(const DateTime& value, SYSTEMTIME& local) { return MachineUtcToLocal(value.time_, local); }

bool DateTime::UtcToZoneLocal(const DateTime& value, const std::u16string& zoneId, SYSTEMTIME& local) {
  return GetTimeZoneTable()->UtcToLocal(value.time_, zoneId, local);
}

// ---------------------------------------------------------------- comparison, arithmetic

bool DateTime::operator==(const DateTime& o) const {
  // Milliseconds are left out: 10:00:00.200 equals 10:00:00.900, though operator< still orders
  // them. A plain date never equals a moment, not even its own midnight.
  return time_.wYear == o.time_.wYear && time_.wMonth == o.time_.wMonth && time_.wDay == o.time_.wDay &&
         time_.wHour == o.time_.wHour && time_.wMinute == o.time_.wMinute && time_.wSecond == o.time_.wSecond &&
         dateOnly_ == o.dateOnly_;
}

bool DateTime::operator<(const DateTime& o) const {
  LONGLONG a = 0, b = 0;
  // Fields that form no date count as tick 0, since a failed ToFileTicks leaves its argument
  // alone.
  ToFileTicks(a);
  o.ToFileTicks(b);
  return a < b;
}

ULONGLONG DateTime::SecondsSince(const DateTime& a, const DateTime& b) {
  LONGLONG ta = 0, tb = 0;
  a.ToFileTicks(ta);
  b.ToFileTicks(tb);
  // The result is unsigned, so a must not be earlier than b. Part seconds are dropped: 90.9
  // seconds give 90.
  return ULONGLONG(ta - tb) / ULONGLONG(kTicksPerSecond);
}

std::unique_ptr<DateTime> DateTime::AddSeconds(LONGLONG n) const {
  int64_t t;
  if (!ToTicks(time_, t)) return nullptr;
  const LONGLONG kLimit = 1000000000000LL;  // far beyond the calendar's range, well inside int64 ticks
  if (n > kLimit || n < -kLimit) return nullptr;
  SYSTEMTIME st;
  if (!FromTicks(t + n * kTicksPerSecond, st)) return nullptr;
  // A plain date stays one and loses the time of day: adding 90000 seconds, or 25 hours, moves it
  // by one day only.
  if (dateOnly_) return std::make_unique<DateTime>(st.wDay, st.wMonth, st.wYear);
  return std::make_unique<DateTime>(st);
}

bool DateTimeEquals(const DateTime* a, const DateTime* b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}
