// The recurrence of a series as the object model sees it, and its stored
// form: the appointment recurrence blob of the published item format
// (pattern, end, deleted and modified instance dates, start and end offsets).
#pragma once

#include "wintypes.h"

#include <set>
#include <string>

namespace Platform::Outlook {

// RecurrenceType values of the object model.
enum RecurrenceType { kRecursDaily = 0, kRecursWeekly = 1, kRecursMonthly = 2, kRecursMonthNth = 3,
                      kRecursYearly = 5, kRecursYearNth = 6 };
// End types of the blob.
constexpr ULONG kEndByDate = 0x2021;
constexpr ULONG kEndAfterCount = 0x2022;
constexpr ULONG kEndNever = 0x2023;

struct RecurrenceState {
  LONG type = kRecursWeekly;
  LONG interval = 1;     // days, weeks, months or years by type
  LONG firstDayOfWeek = 0;  // 0 Sunday to 6 Saturday: where a week of a weekly pattern begins
  LONG dayOfWeekMask = 0;
  LONG dayOfMonth = 0;
  LONG monthOfYear = 0;
  LONG instance = 0;
  LONG startDay = 0;     // local day number of the pattern's start
  LONG startMinute = 0;  // local minute of the day the occurrences start
  LONG duration = 30;    // minutes
  ULONG endType = kEndNever;
  LONG endDay = 0;       // last day of the series (end by date or count)
  LONG occurrences = 10;
  std::set<LONG> deletedDays;   // original days with no occurrence or a changed one
  std::set<LONG> modifiedDays;  // new start days of changed occurrences

  // Whether the rule puts an occurrence on that local day (range included,
  // deletions not considered).
  bool IsOccurrenceDay(LONG day) const;
  bool MatchesRule(LONG day) const;
  // Recomputes endDay from occurrences (end after a count).
  void ComputeEndFromCount();
  // The first day of the rule on or after startDay; startDay when none.
  LONG FirstDay() const;
  // Number of occurrences of a bounded series; -1 for an endless one.
  long CountOccurrences() const;

  std::string Encode() const;
  // False (nothing changed) for a blob that does not hold a pattern of the
  // known kinds or that is cut short.
  bool Decode(const std::string& blob);
};

}  // namespace Platform::Outlook
