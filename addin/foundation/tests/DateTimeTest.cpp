/*
 * Checks date values by turning them into text: a parsed, computed or converted value is written
 * in ISO form and compared with a literal, and a null result reads as "null", so refusals sit in
 * the same comparisons as good values. Date-only values are followed through the same calls,
 * because they keep no time and take no zone shift. The last test changes the TZ variable and the
 * clock, which belong to the whole process, and puts both back at its end.
 */
#include "DateTime.h"
#include "StringUtils.h"
#include "TestSupport.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

std::string Iso(const std::unique_ptr<DateTime>& v) { return v ? ToUtf8(DateTime::ToIso8601(*v)) : "null"; }

TEST(DateTime, Iso8601Parsing) {
  struct Case {
    const char16_t* text;
    const char* expected;  // "null" when refused
  } cases[] = {
      {u"2010-01-05", "2010-01-05"},
      {u"2010-01-05T10:20:30.123Z", "2010-01-05T10:20:30.123Z"},
      {u"2010-01-05T10:20:30.5Z", "2010-01-05T10:20:30.500Z"},  // a fraction, not a count of milliseconds
      {u"2010-01-05T10:20:30.05Z", "2010-01-05T10:20:30.050Z"},
      {u"2010-01-05T10:20:30.1234Z", "2010-01-05T10:20:30.123Z"},
      {u"2010-01-05T10:20:30.000", "2010-01-05T10:20:30.000Z"},
      {u"2010-01-05T10:20:30.000+01:00", "2010-01-05T09:20:30.000Z"},
      {u"2010-01-05T23:30:00.000-01:00", "2010-01-06T00:30:00.000Z"},
      {u"2010-01-05T10:20:30.000-08:00", "2010-01-05T18:20:30.000Z"},
      {u"2010-01-05T10:20:30Z", "null"},
      {u"2010-01-05T10:20", "null"},
      {u"2010-01-05T10:20:30.000+0100", "null"},
      {u"2010-13-05T10:20:30.000Z", "null"},
      {u"2010-02-30", "null"},
      {u"2010-01-05T25:00:00.000Z", "null"},
      {u"2010/01/05", "null"},
      {u"", "null"},
      {u"99999999999-01-05T10:20:30.000Z", "null"},
  };
  // An offset is subtracted to reach UTC: 10:20:30 at +01:00 becomes 09:20:30, and 23:30 at -01:00
  // moves into the next day. Extra fraction digits are cut, so .1234 gives 123 ms. A time without
  // a fraction is refused, even with a "Z".
  for (const Case& c : cases) EXPECT_EQ(Iso(DateTime::ParseIso8601(c.text)), c.expected) << ToUtf8(c.text);
  auto dateOnly = DateTime::ParseIso8601(u"2010-01-05");
  ASSERT_TRUE(dateOnly);
  EXPECT_TRUE(dateOnly->IsDateOnly());
  // A date-only value has no instant to convert, so the zone leaves the day alone. Treated as
  // midnight UTC it would fall on 4 January in New York.
  EXPECT_EQ(DateTime::ToICal(*dateOnly, u"America/New_York"), u"20100105");
}

TEST(DateTime, ICalForms) {
  testsupport::UseZoneRulesOf2025();
  // The trailing "Z" outranks the zone argument; otherwise 10:00 would be read as New York time
  // and come out as 15:00.
  auto utc = DateTime::ParseICal(u"20100105T100000Z", u"America/New_York");
  ASSERT_TRUE(utc);
  EXPECT_EQ(Iso(utc), "2010-01-05T10:00:00.000Z");
  EXPECT_EQ(Iso(DateTime::ParseICal(u"20100105T100000", u"")), "2010-01-05T10:00:00.000Z");
  EXPECT_EQ(Iso(DateTime::ParseICal(u"20100105T100000", u"America/New_York")), "2010-01-05T15:00:00.000Z");
  EXPECT_EQ(Iso(DateTime::ParseICal(u"20100105", u"America/New_York")), "2010-01-05");
  // An unknown zone makes parsing fail, whereas ToICal below still writes text for one.
  EXPECT_EQ(Iso(DateTime::ParseICal(u"20100105T100000", u"Mars/Olympus")), "null");
  EXPECT_EQ(Iso(DateTime::ParseICal(u"", u"")), "null");
  EXPECT_EQ(Iso(DateTime::ParseICal(u"2010T01T05", u"")), "null");
  EXPECT_EQ(DateTime::ToICal(*utc), u"20100105T100000Z");
  EXPECT_EQ(DateTime::ToICal(*utc, u"America/New_York"), u"20100105T050000");
  EXPECT_EQ(DateTime::ToICal(*utc, u"Mars/Olympus"), u"20100105T100000");  // UTC fields, no "Z"
}

TEST(DateTime, ComparisonAndArithmetic) {
  // The arguments run day, month, year. The two values lie in the same second, 800 ms apart: ==
  // ignores the milliseconds but < does not, so a == b and a < b hold together. Code that sorts
  // with < and then looks for duplicates with == must allow for that.
  DateTime a(5, 1, 2010, 10, 0, 0, 100), b(5, 1, 2010, 10, 0, 0, 900);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(b > a);  // equal by ==, so not later
  DateTime midnight(5, 1, 2010, 0, 0, 0, 0), date(5, 1, 2010);
  // Midnight and a bare date differ even on the same day, since being date-only is part of the
  // value.
  EXPECT_FALSE(midnight == date);
  DateTime later(5, 1, 2010, 10, 0, 1, 0);
  EXPECT_TRUE(later > a);
  EXPECT_EQ(DateTime::SecondsSince(later, a), 0u);  // 900 ms
  // One day less 100 ms is 86399.9 s, and the part second is dropped.
  EXPECT_EQ(DateTime::SecondsSince(DateTime(6, 1, 2010, 10, 0, 0, 0), a), 86399u);
  // With the earlier time first the result is a huge count, not a negative one, so the order of
  // the arguments matters.
  EXPECT_GT(DateTime::SecondsSince(a, DateTime(6, 1, 2010, 10, 0, 0, 0)), 1000000000000u);

  auto next = date.AddSeconds(1);
  EXPECT_TRUE(next->IsDateOnly());
  EXPECT_EQ(Iso(next), "2010-01-05");
  EXPECT_EQ(Iso(date.AddDays(-1)), "2010-01-04");
  // 00:30 on 1 March less an hour lands on 29 February, as 2012 is a leap year.
  EXPECT_EQ(Iso(DateTime(1, 3, 2012, 0, 30, 0, 0).AddMinutes(-60)), "2012-02-29T23:30:00.000Z");
  EXPECT_EQ(Iso(DateTime(31, 12, 2010, 23, 0, 0, 0).AddHours(1)), "2011-01-01T00:00:00.000Z");
  // Windows file times begin at 1601-01-01, and a step before that gives null instead of a wrapped
  // date.
  EXPECT_EQ(Iso(DateTime(1, 1, 1601, 0, 0, 0, 0).AddSeconds(-1)), "null");

  DateTime* none = nullptr;
  EXPECT_TRUE(DateTimeEquals(none, none));
  EXPECT_FALSE(DateTimeEquals(&a, none));
  EXPECT_TRUE(DateTimeEquals(&a, &b));
}

TEST(DateTime, CreateRoundsToWholeSeconds) {
  auto at = [](int d, int mo, int y, int h, int mi, int s, int ms) {
    // Zeroing first gives wDayOfWeek, which is not filled in below, a defined value.
    SYSTEMTIME st{};
    st.wDay = WORD(d), st.wMonth = WORD(mo), st.wYear = WORD(y);
    st.wHour = WORD(h), st.wMinute = WORD(mi), st.wSecond = WORD(s), st.wMilliseconds = WORD(ms);
    return Iso(DateTime::Create(st));
  };
  EXPECT_EQ(at(5, 1, 2010, 10, 0, 0, 499), "2010-01-05T10:00:00.000Z");
  EXPECT_EQ(at(5, 1, 2010, 10, 0, 0, 500), "2010-01-05T10:00:01.000Z");
  // Rounding up carries through every field: 59.700 s becomes the next minute, and here also the
  // next hour, day, month and year.
  EXPECT_EQ(at(31, 12, 2010, 23, 59, 59, 700), "2011-01-01T00:00:00.000Z");
}

TEST(DateTime, MachineZoneFromTzAndClock) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned; afterwards that
  // pointer only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  DateTime summer(1, 7, 2010, 12, 0, 0, 0);
  SYSTEMTIME local;
  ASSERT_TRUE(DateTime::UtcToLocal(summer, local));
  EXPECT_EQ(local.wHour, 14);
  SYSTEMTIME winterLocal{};
  winterLocal.wYear = 2010, winterLocal.wMonth = 1, winterLocal.wDay = 5, winterLocal.wHour = 10;
  EXPECT_EQ(Iso(DateTime::LocalToUtc(winterLocal, false)), "2010-01-05T09:00:00.000Z");
  // With the date-only flag the hour is dropped and no shift is made, so the local day is kept.
  EXPECT_EQ(Iso(DateTime::LocalToUtc(winterLocal, true)), "2010-01-05");
  // The first of the repeated hour of an autumn change.
  SYSTEMTIME repeated{};
  repeated.wYear = 2010, repeated.wMonth = 10, repeated.wDay = 31, repeated.wHour = 2, repeated.wMinute = 30;
  // Berlin passes 02:30 twice that night, at 00:30 UTC on summer time (+2) and at 01:30 UTC on
  // winter time (+1).
  EXPECT_EQ(Iso(DateTime::LocalToUtc(repeated, false)), "2010-10-31T00:30:00.000Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");

  // 1262686830 seconds after the Unix epoch is 10:20:30 UTC on 5 January 2010. Now keeps the 250
  // ms, unlike Create, which rounds to whole seconds.
  Platform::SetClock(std::chrono::system_clock::from_time_t(1262686830) + std::chrono::milliseconds(250));
  EXPECT_EQ(Iso(DateTime::Now()), "2010-01-05T10:20:30.250Z");
  Platform::ResetClock();
}

}  // namespace
