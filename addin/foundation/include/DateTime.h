// The calendar model's one time value: an instant in UTC, or a plain date
// (all-day, no zone). Values made by parsing, conversion or arithmetic are
// returned on the heap and owned by the caller; failure is a null result.
#pragma once

#include "wintypes.h"

#include <memory>
#include <string>

class DateTime {
 public:
  DateTime();
  DateTime(WORD day, WORD month, WORD year, WORD hour, WORD minute, WORD second, WORD milliseconds);
  DateTime(WORD day, WORD month, WORD year);  // date-only
  explicit DateTime(const SYSTEMTIME& time);
  DateTime(const DateTime& other) = default;
  DateTime& operator=(const DateTime& other) = default;

  // Rounded to the nearest whole second.
  static std::unique_ptr<DateTime> Create(const SYSTEMTIME& time);

  WORD year() const { return time_.wYear; }
  WORD month() const { return time_.wMonth; }
  WORD day() const { return time_.wDay; }
  WORD hour() const { return time_.wHour; }
  WORD minute() const { return time_.wMinute; }
  WORD second() const { return time_.wSecond; }
  WORD milliseconds() const { return time_.wMilliseconds; }
  bool IsDateOnly() const { return dateOnly_; }
  const SYSTEMTIME& systemTime() const { return time_; }

  static std::u16string ToIso8601(const DateTime& value);
  static std::unique_ptr<DateTime> ParseIso8601(const std::u16string& text);
  static std::u16string ToICal(const DateTime& value, const std::u16string& zoneId);
  static std::u16string ToICal(const DateTime& value) { return ToICal(value, std::u16string()); }
  static std::unique_ptr<DateTime> ParseICal(const std::u16string& text, const std::u16string& zoneId);

  static std::unique_ptr<DateTime> LocalToUtc(const SYSTEMTIME& local, bool dateOnly);
  static std::unique_ptr<DateTime> ZoneLocalToUtc(const SYSTEMTIME& local, const std::u16string& zoneId,
                                                  bool dateOnly);
  static std::unique_ptr<DateTime> Now();
  static bool UtcToLocal(const DateTime& value, SYSTEMTIME& local);
  static bool UtcToZoneLocal(const DateTime& value, const std::u16string& zoneId, SYSTEMTIME& local);

  bool operator==(const DateTime& other) const;
  bool operator!=(const DateTime& other) const { return !(*this == other); }
  bool operator<(const DateTime& other) const;
  bool operator>(const DateTime& other) const { return !(*this == other) && !(*this < other); }

  // (a - b) in whole seconds, taken unsigned: an earlier a gives a huge count.
  static ULONGLONG SecondsSince(const DateTime& a, const DateTime& b);
  std::unique_ptr<DateTime> AddSeconds(LONGLONG n) const;
  std::unique_ptr<DateTime> AddMinutes(LONGLONG n) const { return AddSeconds(n * 60); }
  std::unique_ptr<DateTime> AddHours(LONGLONG n) const { return AddSeconds(n * 3600); }
  std::unique_ptr<DateTime> AddDays(LONGLONG n) const { return AddMinutes(n * 1440); }

  // 100-nanosecond ticks since 1601; false for fields out of range.
  bool ToFileTicks(LONGLONG& ticks) const;

 private:
  SYSTEMTIME time_;
  bool dateOnly_;
};

// Both null, or both set and ==.
bool DateTimeEquals(const DateTime* a, const DateTime* b);
