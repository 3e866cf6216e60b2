/*
 * Holds a recurrence rule in day numbers and translates it to and from a little-endian byte blob.
 * MatchesRule is the core: it tests one day against the pattern, and FirstDay, ComputeEndFromCount
 * and CountOccurrences walk forward from startDay calling it day by day. IsOccurrenceDay adds the
 * end limit on top, so endDay has to be current before it is asked about a series ending after a
 * count. Encode and Decode go through the fields in the same order, and a change to one layout
 * needs the same change in the other.
 */
#include "RecurrenceState.h"

#include "MapiProps.h"

#include <cstring>

namespace Platform::Outlook {

namespace {
constexpr LONG kDaysTo1601 = 109205;  // 1601-01-01 to 1899-12-30
constexpr ULONG kNeverEndMinutes = 0x5AE980DF;
// Bounds the day-by-day walks at 73,200 days, so a rule that matches nothing still ends the loop.
constexpr LONG kMaxSpanDays = 366 * 200;

// Numbers months continuously, so differences work across a new year: December 2023 gives 24287
// and January 2024 gives 24288, one month apart.
LONG MonthIndex(LONG day) {
  int y, m, d, w;
  DayParts(day, y, m, d, w);
  return y * 12 + (m - 1);
}
// The n-th (5: last) day of the month that matches the mask.
bool IsNthOfMonth(LONG day, LONG mask, LONG instance) {
  int y, m, d, w;
  DayParts(day, y, m, d, w);
  if (mask <= 0 || !(mask & (1 << w))) return false;
  LONG first = DayNumber(y, m, 1);
  int count = DaysInMonth(y, m);
  // Offsets from the first of the month; -1 means no match. An instance of zero or less never
  // equals seen, which is 1 at the first match, and so yields false.
  int seen = 0, last = -1, nth = -1;
  for (int k = 0; k < count; ++k) {
    int y2, m2, d2, w2;
    DayParts(first + k, y2, m2, d2, w2);
    if (mask & (1 << w2)) {
      ++seen;
      if (seen == instance) nth = k;
      last = k;
    }
  }
  // With Friday (mask 32) and instance 5 in February 2024, the matches are the 2nd, 9th, 16th and
  // 23rd, so last is offset 22 and the 23rd is picked although there is no fifth Friday.
  LONG pick = instance >= 5 ? last : nth;
  return pick >= 0 && first + pick == day;
}
LONG YearsSince(LONG startDay, int year) {
  int y, m, d, w;
  DayParts(startDay, y, m, d, w);
  return year - y;
}
}  // namespace

bool RecurrenceState::MatchesRule(LONG day) const {
  // Days before the start are rejected first, which also keeps the differences taken below from
  // going negative.
  if (day < startDay) return false;
  LONG iv = interval < 1 ? 1 : interval;
  int y, m, d, w;
  DayParts(day, y, m, d, w);
  switch (type) {
    case kRecursDaily:
      // A daily rule with a weekday mask ignores the interval; the mask alone decides.
      if (dayOfWeekMask > 0) return (dayOfWeekMask & (1 << w)) != 0;
      return (day - startDay) % iv == 0;
    case kRecursWeekly: {
      LONG mask = dayOfWeekMask > 0 ? dayOfWeekMask : 0;
      if (!(mask & (1 << w))) return false;
      int ys, ms, ds, ws;
      DayParts(startDay, ys, ms, ds, ws);
      const LONG first = firstDayOfWeek >= 0 && firstDayOfWeek <= 6 ? firstDayOfWeek : 0;
      // Both days are moved back to the start of their week before subtracting, so whole calendar
      // weeks are counted. With weeks from Sunday and a start on Tue 2024-01-02, Thu 01-04 is week
      // 0 and Tue 01-09 is week 1, which an interval of 2 skips.
      LONG weeks = ((day - (w - first + 7) % 7) - (startDay - (ws - first + 7) % 7)) / 7;
      return weeks % iv == 0;
    }
    case kRecursMonthly: {
      if ((MonthIndex(day) - MonthIndex(startDay)) % iv) return false;
      // A day past the month's end falls on its last day: 31 becomes 29 in February 2024.
      int want = dayOfMonth > DaysInMonth(y, m) ? DaysInMonth(y, m) : dayOfMonth;
      return d == want;
    }
    case kRecursMonthNth:
      if ((MonthIndex(day) - MonthIndex(startDay)) % iv) return false;
      return IsNthOfMonth(day, dayOfWeekMask, instance);
    case kRecursYearly: {
      // Counts calendar years, not elapsed ones, so a start in January 2024 makes March 2025 year
      // 1.
      if (m != monthOfYear || YearsSince(startDay, y) % iv) return false;
      int want = dayOfMonth > DaysInMonth(y, m) ? DaysInMonth(y, m) : dayOfMonth;
      return d == want;
    }
    case kRecursYearNth:
      return m == monthOfYear && YearsSince(startDay, y) % iv == 0 && IsNthOfMonth(day, dayOfWeekMask, instance);
    default:
      return false;
  }
}

bool RecurrenceState::IsOccurrenceDay(LONG day) const {
  if (!MatchesRule(day)) return false;
  // endDay itself still belongs to the series; for an endless one its value is ignored.
  if (endType != kEndNever && day > endDay) return false;
  return true;
}

LONG RecurrenceState::FirstDay() const {
  for (LONG k = 0; k < kMaxSpanDays; ++k)
    if (MatchesRule(startDay + k)) return startDay + k;
  return startDay;
}

void RecurrenceState::ComputeEndFromCount() {
  LONG n = 0;
  LONG lastDay = startDay;
  for (LONG k = 0; k < kMaxSpanDays && n < occurrences; ++k) {
    // Asks MatchesRule and not IsOccurrenceDay, because the latter would apply the endDay being
    // computed here. Ten Tuesdays and Thursdays every two weeks from 2024-01-02 end at k = 58, on
    // 2024-02-29. With a count of zero or less, endDay becomes startDay.
    if (MatchesRule(startDay + k)) {
      ++n;
      lastDay = startDay + k;
    }
  }
  endDay = lastDay;
}

long RecurrenceState::CountOccurrences() const {
  if (endType == kEndNever) return -1;
  long n = 0;
  // Counts what the rule yields; days in deletedDays are still included.
  for (LONG day = startDay; day <= endDay && day - startDay < kMaxSpanDays; ++day)
    if (MatchesRule(day)) ++n;
  return n;
}

namespace {
void Put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  for (int k = 0; k < 4; ++k) s.push_back(char((v >> (8 * k)) & 0xFF));
}
struct Reader {
  const std::string& s;
  size_t pos = 0;
  bool ok = true;
  uint32_t Get(size_t n) {
    // A failed read is sticky: ok stays false, pos stays put and later reads return 0, so callers
    // can read several fields and check ok once.
    if (!ok || s.size() - pos < n || pos > s.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint32_t((unsigned char)s[pos + k]) << (8 * k);
    pos += n;
    return v;
  }
};
// 2024-01-02 is day 45293, so it is stored as (45293 + 109205) * 1440 = 222477120; DayOfMinutes
// reverses this and drops any minutes within the day.
uint32_t MinutesOfDay(LONG day) { return uint32_t(day + kDaysTo1601) * 1440u; }
LONG DayOfMinutes(uint32_t minutes) { return LONG(minutes / 1440u) - kDaysTo1601; }
}  // namespace

std::string RecurrenceState::Encode() const {
  std::string s;
  Put16(s, 0x3004);
  Put16(s, 0x3004);
  uint16_t freq = 0x200B, patternType = 1;
  uint32_t period = uint32_t(interval < 1 ? 1 : interval);
  switch (type) {
    case kRecursDaily:
      freq = 0x200A;
      patternType = dayOfWeekMask > 0 ? 1 : 0;
      // Daily periods are stored in minutes and yearly ones in months: every 3 days gives 4320,
      // every 2 years gives 24. Decode divides by the same factors.
      period = dayOfWeekMask > 0 ? 1 : period * 1440;
      break;
    case kRecursWeekly: freq = 0x200B; patternType = 1; break;
    case kRecursMonthly: freq = 0x200C; patternType = 2; break;
    case kRecursMonthNth: freq = 0x200C; patternType = 3; break;
    case kRecursYearly: freq = 0x200D; patternType = 2; period *= 12; break;
    case kRecursYearNth: freq = 0x200D; patternType = 3; period *= 12; break;
  }
  Put16(s, freq);
  Put16(s, patternType);
  Put16(s, 0);  // calendar type: Gregorian
  Put32(s, 0);  // first date-time
  Put32(s, period);
  Put32(s, 0);  // sliding flag
  if (patternType == 1) {
    Put32(s, uint32_t(dayOfWeekMask > 0 ? dayOfWeekMask : 0));
  } else if (patternType == 2) {
    Put32(s, uint32_t(dayOfMonth));
  } else if (patternType == 3) {
    Put32(s, uint32_t(dayOfWeekMask > 0 ? dayOfWeekMask : 0));
    Put32(s, uint32_t(instance));
  }
  Put32(s, endType);
  Put32(s, endType == kEndAfterCount ? uint32_t(occurrences) : 0);
  Put32(s, uint32_t(firstDayOfWeek >= 0 && firstDayOfWeek <= 6 ? firstDayOfWeek : 0));
  Put32(s, uint32_t(deletedDays.size()));
  for (LONG d : deletedDays) Put32(s, MinutesOfDay(d));
  Put32(s, uint32_t(modifiedDays.size()));
  for (LONG d : modifiedDays) Put32(s, MinutesOfDay(d));
  Put32(s, MinutesOfDay(startDay));
  Put32(s, endType == kEndNever ? kNeverEndMinutes : MinutesOfDay(endDay));
  // The appointment part: versions, the occurrences' start and end offsets,
  // no exception details (the changed occurrences are attachments), and
  // the month of a yearly rule in the reserved block.
  Put32(s, 0x3006);
  Put32(s, 0x3009);
  Put32(s, uint32_t(startMinute));
  // The end is an offset from the same midnight as the start, so 09:00 for 30 minutes gives 540
  // and 570, and it passes 1440 when an occurrence runs over midnight.
  Put32(s, uint32_t(startMinute + duration));
  Put16(s, 0);
  Put32(s, 4);
  Put32(s, uint32_t(monthOfYear));
  Put32(s, 0);
  return s;
}

bool RecurrenceState::Decode(const std::string& blob) {
  Reader r{blob};
  // Everything is read into a temporary that is copied to this object only at the end, so each
  // early return leaves the old state intact.
  RecurrenceState t;
  r.Get(2);
  r.Get(2);
  uint32_t freq = r.Get(2), patternType = r.Get(2);
  r.Get(2);
  r.Get(4);
  uint32_t period = r.Get(4);
  r.Get(4);
  LONG mask = 0, dom = 0, inst = 0;
  if (patternType == 1) mask = LONG(r.Get(4));
  else if (patternType == 2 || patternType == 4) dom = LONG(r.Get(4));
  else if (patternType == 3) { mask = LONG(r.Get(4)); inst = LONG(r.Get(4)); }
  else if (patternType != 0) return false;
  switch (freq) {
    case 0x200A:
      t.type = kRecursDaily;
      t.interval = patternType == 0 ? LONG(period / 1440) : 1;
      t.dayOfWeekMask = patternType == 1 ? mask : 0;
      break;
    case 0x200B: t.type = kRecursWeekly; t.interval = LONG(period); t.dayOfWeekMask = mask; break;
    case 0x200C:
      t.type = patternType == 3 ? kRecursMonthNth : kRecursMonthly;
      t.interval = LONG(period);
      break;
    case 0x200D:
      t.type = patternType == 3 ? kRecursYearNth : kRecursYearly;
      t.interval = period >= 12 ? LONG(period / 12) : 1;
      break;
    default: return false;
  }
  if (t.type != kRecursDaily && t.type != kRecursWeekly) {
    t.dayOfWeekMask = mask;
    t.dayOfMonth = dom;
    t.instance = inst;
  }
  t.endType = r.Get(4);
  if (t.endType == 0xFFFFFFFF) t.endType = kEndNever;
  t.occurrences = LONG(r.Get(4));
  uint32_t firstDay = r.Get(4);
  t.firstDayOfWeek = firstDay <= 6 ? LONG(firstDay) : 0;
  uint32_t deleted = r.Get(4);
  // Each listed day takes four bytes, so a count larger than the remaining bytes allow is refused
  // before the loop runs on it.
  if (!r.ok || deleted > (blob.size() - r.pos) / 4) return false;
  for (uint32_t k = 0; k < deleted; ++k) t.deletedDays.insert(DayOfMinutes(r.Get(4)));
  uint32_t modified = r.Get(4);
  if (!r.ok || modified > (blob.size() - r.pos) / 4) return false;
  for (uint32_t k = 0; k < modified; ++k) t.modifiedDays.insert(DayOfMinutes(r.Get(4)));
  t.startDay = DayOfMinutes(r.Get(4));
  uint32_t end = r.Get(4);
  // An endless series has no real last day, so endDay is given the start day as a placeholder.
  t.endDay = end == kNeverEndMinutes ? t.startDay : DayOfMinutes(end);
  r.Get(4);
  r.Get(4);
  t.startMinute = LONG(r.Get(4));
  t.duration = LONG(r.Get(4)) - t.startMinute;
  uint32_t exceptionCount = r.Get(2);
  // Only blobs with no exception details are accepted, which is what Encode writes.
  if (!r.ok || exceptionCount != 0) return false;
  uint32_t reserved = r.Get(4);
  if (reserved >= 4) t.monthOfYear = LONG(r.Get(4));
  if (!r.ok) return false;
  if (t.endType != kEndByDate && t.endType != kEndAfterCount && t.endType != kEndNever) return false;
  // The count takes precedence over the end date stored in the blob. It needs the type, mask and
  // startDay, so it runs after they are read.
  if (t.endType == kEndAfterCount) t.ComputeEndFromCount();
  // A yearly rule without a usable month takes the month of its start day, since MatchesRule would
  // otherwise find no day.
  if ((t.type == kRecursYearly || t.type == kRecursYearNth) && (t.monthOfYear < 1 || t.monthOfYear > 12)) {
    int y, m, d, w;
    DayParts(t.startDay, y, m, d, w);
    t.monthOfYear = m;
  }
  *this = t;
  return true;
}

}  // namespace Platform::Outlook
