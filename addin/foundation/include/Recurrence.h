// The rule of a recurring event (a subset of the iCalendar RRULE) with the
// series' exception events.
#pragma once

#include "DateTime.h"

#include <memory>
#include <string>
#include <vector>

namespace calendar_tidelink_addin {

class Event;

class Recurrence {
 public:
  enum Frequency { kNoFrequency = -1, kDaily = 0, kMonthly = 1, kWeekly = 2, kYearly = 3 };
  enum Day { kSunday = 1, kMonday = 2, kTuesday = 4, kWednesday = 8, kThursday = 16, kFriday = 32, kSaturday = 64 };

  Recurrence();
  virtual ~Recurrence();
  Recurrence(const Recurrence&) = delete;
  Recurrence& operator=(const Recurrence&) = delete;
  std::unique_ptr<Recurrence> Clone() const;

  const std::u16string& text() const { return text_; }
  void set_text(const std::u16string& v) { text_ = v; }
  const DateTime* start_date() const { return startDate_.get(); }
  void set_start_date(std::unique_ptr<DateTime> v) { startDate_ = std::move(v); }
  int duration() const { return duration_; }
  void set_duration(int v) { duration_ = v; }
  int frequency() const { return frequency_; }
  void set_frequency(int v) { frequency_ = v; }
  const DateTime* until_date() const { return untilDate_.get(); }
  void set_until_date(std::unique_ptr<DateTime> v) { untilDate_ = std::move(v); }
  const std::u16string& time_zone() const { return timeZone_; }
  void set_time_zone(const std::u16string& v) { timeZone_ = v; }
  int interval() const { return interval_; }
  void set_interval(int v) { interval_ = v; }
  int instance() const { return instance_; }
  void set_instance(int v) { instance_ = v; }
  int day_of_week_mask() const { return dayOfWeekMask_; }
  void set_day_of_week_mask(int v) { dayOfWeekMask_ = v; }
  int day_of_month() const { return dayOfMonth_; }
  void set_day_of_month(int v) { dayOfMonth_ = v; }
  int month_of_year() const { return monthOfYear_; }
  void set_month_of_year(int v) { monthOfYear_ = v; }
  int count() const { return count_; }
  void set_count(int v) { count_ = v; }
  // Where the weeks of a weekly rule begin: 0 Sunday to 6 Saturday (WKST;
  // Monday unless given). It decides which weeks an interval counts.
  int week_start() const { return weekStart_; }
  void set_week_start(int v) { weekStart_ = v; }
  // The week start that changes the dates: only a weekly rule with an
  // interval counts weeks; every other rule gives Monday.
  int EffectiveWeekStart() const;

  // The most occurrences a series can count, and the longest intervals.
  static constexpr int kMaxCount = 999;
  static constexpr int kMaxInterval = 999;
  static constexpr int kMaxYearlyInterval = 99;
  // Whether a day of the month (1 to 31) exists in every month a monthly
  // rule from startMonth (1 to 12) every interval months visits, or, for a
  // yearly rule, in its month (February counted with 28 days).
  static bool DayInEveryMonth(int day, int frequency, int startMonth, int interval, int monthOfYear);

  // The rule takes ownership.
  void AddException(std::unique_ptr<Event> event);
  std::vector<Event*> GetExceptions() const;
  void ClearExceptions();

  // Null when the text uses anything outside the supported subset: every
  // rule it returns puts its occurrences on exactly the dates the text
  // gives. The reason for a refusal goes to the log and, when asked for,
  // to *why.
  static std::unique_ptr<Recurrence> Parse(const std::u16string& text, std::u16string* why = nullptr);
  // The text built from the fields; empty for an unknown frequency.
  static std::u16string ToICal(const Recurrence& rule);
  static bool Equals(const Recurrence& a, const Recurrence& b);

 private:
  std::u16string text_ = u"Empty";
  std::unique_ptr<DateTime> startDate_;
  int duration_ = 0;
  int frequency_ = kNoFrequency;
  std::unique_ptr<DateTime> untilDate_;
  std::vector<std::unique_ptr<Event>> exceptions_;
  std::u16string timeZone_;
  int interval_ = 1;
  int instance_ = 0;
  int dayOfWeekMask_ = -1;
  int dayOfMonth_ = -1;
  int monthOfYear_ = -1;
  int count_ = -1;
  int weekStart_ = 1;
};

// Both null, or both set and equal.
bool RecurrenceEquals(const Recurrence* a, const Recurrence* b);

}  // namespace calendar_tidelink_addin
