/*
 * Checks recurrence rules in both directions: text is parsed into a Recurrence, its fields are
 * compared, and ToICal writes them back in a normal form that can differ from the input. Refused
 * texts are judged by a null result together with the last line of a log file, so that test swaps
 * the logger while it runs. The last test starts from fields instead, reads the written text back
 * and lets Python expand the rules as an independent judge. The fixture loads the 2025 time-zone
 * rules before a test body runs, since several texts name a zone.
 */
#include "Event.h"
#include "Logger.h"
#include "Recurrence.h"
#include "StringUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace calendar_tidelink_addin;

// A null date becomes the text "null", so a missing date shows up as a readable mismatch instead
// of a null dereference.
std::string Iso(const DateTime* v) { return v ? ToUtf8(DateTime::ToIso8601(*v)) : "null"; }

class RecurrenceTest : public ::testing::Test {
 protected:
  // Runs before each test, but the helper does its work only once per process. If its inner ASSERT
  // fails, gtest skips the test body, and the next test tries the setup again.
  void SetUp() override { testsupport::UseZoneRulesOf2025(); }
};

TEST_F(RecurrenceTest, WeeklyRuleInNamedZoneRoundTrips) {
  auto r = Recurrence::Parse(
      u"DTSTART;TZID=America/New_York:20100105T100000\r\nDURATION:PT3600S\r\nRRULE:FREQ=WEEKLY;BYDAY=TU,TH");
  ASSERT_TRUE(r);
  // New York is five hours behind UTC in January, so 10:00 local is held as 15:00 UTC.
  EXPECT_EQ(Iso(r->start_date()), "2010-01-05T15:00:00.000Z");
  EXPECT_EQ(r->time_zone(), u"America/New_York");
  EXPECT_EQ(r->duration(), 3600);
  EXPECT_EQ(r->frequency(), Recurrence::kWeekly);
  // Weekdays are bits counted from Sunday = 1, so TU is 4 and TH is 16, which gives 20.
  EXPECT_EQ(r->day_of_week_mask(), 20);
  // A missing COUNT reads as -1 and a missing UNTIL as a null pointer; neither is an error.
  EXPECT_EQ(r->count(), -1);
  EXPECT_EQ(r->until_date(), nullptr);
  EXPECT_EQ(r->day_of_month(), -1);
  EXPECT_EQ(Recurrence::ToICal(*r),
            u"DTSTART;TZID=America/New_York:20100105T100000\r\nDURATION:PT3600S\r\nRRULE:FREQ=WEEKLY;BYDAY=TU,TH");
}

TEST_F(RecurrenceTest, AllDayYearlyRuleTakesDayAndMonthFromStart) {
  const std::u16string text = u"DTSTART;VALUE=DATE:20100105\nDTEND;VALUE=DATE:20100106\nRRULE:FREQ=YEARLY";
  auto r = Recurrence::Parse(text);
  ASSERT_TRUE(r);
  // text() keeps the input as it was given, with its bare line feeds, while ToICal below writes
  // CRLF and spells out the day and month that the rule left to the start date.
  EXPECT_EQ(r->text(), text);
  EXPECT_TRUE(r->start_date()->IsDateOnly());
  // The length comes from DTEND minus DTSTART: one day is 86400 seconds. For a date-only start it
  // is written back as DTEND, not as DURATION.
  EXPECT_EQ(r->duration(), 86400);
  EXPECT_EQ(r->day_of_month(), 5);
  EXPECT_EQ(r->month_of_year(), 1);
  EXPECT_EQ(Recurrence::ToICal(*r),
            u"DTSTART;VALUE=DATE:20100105\r\nDTEND;VALUE=DATE:20100106\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=5;BYMONTH=1");
  // The day of a monthly rule is the start's local day in its zone.
  auto m = Recurrence::Parse(u"DTSTART;TZID=Asia/Tokyo:20100105T080000\nRRULE:FREQ=MONTHLY");
  ASSERT_TRUE(m);
  // Tokyo is nine hours ahead, so 08:00 on the 5th is 23:00 UTC on the 4th. A day taken from the
  // UTC value would be 4, not 5.
  EXPECT_EQ(Iso(m->start_date()), "2010-01-04T23:00:00.000Z");
  EXPECT_EQ(m->day_of_month(), 5);
  EXPECT_EQ(m->month_of_year(), -1);
}

TEST_F(RecurrenceTest, LineEndsFoldingAndTimeZoneBlocks) {
  auto plain = Recurrence::Parse(u"DTSTART:20100105T100000Z\nDURATION:PT1H30M\nRRULE:FREQ=DAILY;COUNT=10;INTERVAL=2");
  // The same rule as above with CRLF line ends, a time-zone block and a folded RRULE. The block is
  // skipped whole, even its line without a colon, and the line that begins with a blank continues
  // the one before it.
  auto crlf = Recurrence::Parse(
      u"DTSTART:20100105T100000Z\r\nBEGIN:VTIMEZONE\r\nTZID:Anything here\r\nX-JUNK\r\nEND:VTIMEZONE\r\n"
      u"DURATION:PT1H30M\r\nRRULE:FREQ=DAILY;\r\n COUNT=10;INTERVAL=2");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(crlf);
  // PT1H30M is 3600 + 1800 = 5400 seconds, and ToICal writes it in seconds only.
  EXPECT_EQ(plain->duration(), 5400);
  EXPECT_EQ(plain->count(), 10);
  EXPECT_EQ(plain->interval(), 2);
  EXPECT_EQ(plain->day_of_week_mask(), 0);
  EXPECT_TRUE(Recurrence::Equals(*plain, *crlf));
  // A start without a zone is written with an empty TZID and a trailing Z.
  EXPECT_EQ(Recurrence::ToICal(*plain),
            u"DTSTART;TZID=:20100105T100000Z\r\nDURATION:PT5400S\r\nRRULE:FREQ=DAILY;COUNT=10;INTERVAL=2");
}

TEST_F(RecurrenceTest, PositionsAndDays) {
  // Expected fields and rewritten rule for one input. In mask, -1 goes with rules that pick a day
  // of the month and 0 with daily rules. In instance, 5 means the last such day and 0 means no
  // position. BYMONTHDAY=-1 is held as day 31, and 28,29,30 with BYSETPOS=-1 as day 30, so short
  // months fall back to their last day. WKST is kept only in the case with an interval of 2, where
  // the week's first day can change which weeks count.
  struct Case {
    const char16_t* rrule;
    int mask, instance, dayOfMonth, monthOfYear;
    const char16_t* written;
  } cases[] = {
      {u"FREQ=MONTHLY;BYDAY=-1FR", 32, 5, -1, -1, u"RRULE:FREQ=MONTHLY;BYDAY=-1FR"},
      {u"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", 62, 5, -1, -1,
       u"RRULE:FREQ=MONTHLY;BYSETPOS=-1;BYDAY=MO,TU,WE,TH,FR"},
      {u"FREQ=MONTHLY;BYDAY=2TU", 4, 2, -1, -1, u"RRULE:FREQ=MONTHLY;BYDAY=2TU"},
      {u"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", 1, 5, -1, 3, u"RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3"},
      {u"FREQ=MONTHLY;BYMONTHDAY=-1;UNTIL=20101231", -1, 0, 31, -1,
       u"RRULE:FREQ=MONTHLY;UNTIL=20101231;BYMONTHDAY=-1"},
      {u"FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1", -1, 0, 30, -1,
       u"RRULE:FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1"},
      {u"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1", -1, 0, 29, 2,
       u"RRULE:FREQ=YEARLY;BYMONTHDAY=28,29;BYSETPOS=-1;BYMONTH=2"},
      {u"FREQ=YEARLY;INTERVAL=2", -1, 0, 5, 1, u"RRULE:FREQ=YEARLY;INTERVAL=2;BYMONTHDAY=5;BYMONTH=1"},
      {u"FREQ=MONTHLY;INTERVAL=12;BYMONTHDAY=31", -1, 0, 31, -1, u"RRULE:FREQ=MONTHLY;INTERVAL=12;BYMONTHDAY=31"},
      {u"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU;WKST=SU", 4, 0, -1, -1, u"RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU;WKST=SU"},
      {u"FREQ=WEEKLY;BYDAY=TU;WKST=SU", 4, 0, -1, -1, u"RRULE:FREQ=WEEKLY;BYDAY=TU"},
      {u"FREQ=DAILY;UNTIL=20100201T000000Z", 0, 0, -1, -1, u"RRULE:FREQ=DAILY;UNTIL=20100201T000000Z"},
      {u"FREQ=DAILY;COUNT=999", 0, 0, -1, -1, u"RRULE:FREQ=DAILY;COUNT=999"},
  };
  for (const Case& c : cases) {
    // The shared start is Tuesday, 5 January 2010, which supplies day 5 and month 1 to the yearly
    // rule that names neither. It also explains why day 31 with INTERVAL=12 is accepted: twelve
    // months on from January is January again, which has 31 days.
    auto r = Recurrence::Parse(u"DTSTART:20100105T100000Z\nRRULE:" + std::u16string(c.rrule));
    ASSERT_TRUE(r) << ToUtf8(c.rrule);
    EXPECT_EQ(r->day_of_week_mask(), c.mask) << ToUtf8(c.rrule);
    EXPECT_EQ(r->instance(), c.instance) << ToUtf8(c.rrule);
    EXPECT_EQ(r->day_of_month(), c.dayOfMonth) << ToUtf8(c.rrule);
    EXPECT_EQ(r->month_of_year(), c.monthOfYear) << ToUtf8(c.rrule);
    std::u16string text = Recurrence::ToICal(*r);
    // Only the part from RRULE on is compared, as the start and duration lines are covered by
    // other tests. If no RRULE was written, substr throws and the test fails.
    EXPECT_EQ(text.substr(text.find(u"RRULE:")), c.written) << ToUtf8(c.rrule);
  }
}

// Malformed and unsupported texts both make Parse return null, so the logged reason is what tells
// one refusal from another and proves that a case failed for the expected cause.
TEST_F(RecurrenceTest, RefusedTexts) {
  std::string dir = testsupport::NewDir("rlog");
  // SetLogger hands back the logger it replaces, which is kept here and put back at the end. The
  // checks in between are EXPECT ones; an ASSERT would leave the test before the old logger is
  // restored.
  auto previous = SetLogger(std::make_unique<Logger>(Logger::INFO, FromUtf8(dir), u"r.log"));
  // One text that must be refused and a fragment of its message. Note BYDAY=5MO: a fifth Monday is
  // refused, although the instance field uses 5 for the last one, which is written as -1.
  struct Case {
    const char16_t* text;
    const char* logged;  // in the last line written
  } cases[] = {
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=1MO,2TU", "numbered days are not allowed"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=4MO,4TU,4TH", "a list of numbered days"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=5MO", "the day number 5 is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=SU", "every such day of the month"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=1TU;BYSETPOS=3", "BYSETPOS with a numbered day"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=SU,SA;BYSETPOS=2", "BYSETPOS are not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=YEARLY;BYDAY=4TU", "needs one BYMONTH"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=YEARLY;BYMONTHDAY=29", "needs one BYMONTH"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=DAILY;INTERVAL=2;BYDAY=FR", "a daily rule with an interval"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=31", "day 31 is missing from some months"},
      {u"DTSTART:20280229T100000Z\nRRULE:FREQ=YEARLY", "day 29 is missing from some months"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=DAILY;COUNT=1000", "COUNT=1000 is outside 1 to 999"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=Mo", "is malformed"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=,", "is malformed"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=HOURLY", "the frequency HOURLY is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:COUNT=3", "the frequency (none) is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=DAILY;BYHOUR=9", "the rule part BYHOUR is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-2", "BYMONTHDAY=-2 is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=1,15", "BYMONTHDAY=1,15 is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=WEEKLY;BYMONTHDAY=1", "not supported in a daily or weekly rule"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=MONTHLY;BYMONTH=3", "BYMONTH is not supported in a monthly rule"},
      {u"DTSTART:20100105T100000Z\nEXDATE:20100112T100000Z\nRRULE:FREQ=WEEKLY", "EXDATE is not supported"},
      {u"DTSTART:20100105T100000Z\nRRULE:FREQ=DAILY;UNTIL=2010", "Unable to parse until date"},
      {u"DTSTART:20100105T100000Z\nDURATION:P1D\nRRULE:FREQ=DAILY", "Unable to parse duration"},
      {u"DTSTART:20100105T100000Z\nDURATION:PT1X\nRRULE:FREQ=DAILY", "Unable to parse duration"},
      {u"DTSTART:20100105T100000Z\nDTEND:garbage\nRRULE:FREQ=DAILY", "Unable to parse end date"},
      {u"DTSTART:20100105T100000Z", "We don't support recurrence without RRULE."},
      {u"DTSTART:20100105T100000Z\nSUMMARY:two words\nRRULE:FREQ=DAILY", "Malformed line"},
      {u"DURATION:PT1H\nRRULE:FREQ=DAILY", "Could not retreive either start date or duration"},
      {u"DTSTART;TZID=Mars/Olympus:20100105T100000\nRRULE:FREQ=DAILY", "Unable to parse start date"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Recurrence::Parse(c.text), nullptr) << ToUtf8(c.text);
    std::string log = testsupport::ReadFile(dir + "/r.log");
    // Drops the closing CRLF, so that the search below finds the break in front of the last line
    // and not the one after it.
    log.resize(log.size() - 2);
    // With a single line in the file there is no earlier break and the line starts at 0; otherwise
    // it starts two characters after the break.
    const std::string last = log.substr(log.rfind("\r\n") == std::string::npos ? 0 : log.rfind("\r\n") + 2);
    EXPECT_NE(last.find(c.logged), std::string::npos) << ToUtf8(c.text) << "\n" << last;
  }
  SetLogger(std::move(previous));
}

TEST_F(RecurrenceTest, DurationsFromEndAndOddOrder) {
  auto none = Recurrence::Parse(u"DTSTART:20100105T100000Z\nRRULE:FREQ=DAILY");
  ASSERT_TRUE(none);
  // With neither DTEND nor DURATION the length is zero, and the text is still accepted.
  EXPECT_EQ(none->duration(), 0);
  // An end before the start must not wrap into a huge length.
  auto backwards = Recurrence::Parse(u"DTSTART:20100105T100000Z\nDTEND:20100105T090000Z\nRRULE:FREQ=DAILY");
  ASSERT_TRUE(backwards);
  EXPECT_EQ(backwards->duration(), 0);
  // DTEND written before DTSTART is read in DTSTART's zone.
  auto endFirst = Recurrence::Parse(
      u"DTEND;TZID=America/New_York:20100105T113000\nDTSTART;TZID=America/New_York:20100105T100000\nRRULE:FREQ=DAILY");
  ASSERT_TRUE(endFirst);
  // From 10:00 to 11:30 is 90 minutes, or 5400 seconds.
  EXPECT_EQ(endFirst->duration(), 5400);
  auto weeks = Recurrence::Parse(u"DTSTART:20100105T100000Z\nDURATION:P1W2DT3H\nRRULE:FREQ=DAILY");
  ASSERT_TRUE(weeks);
  // Weeks, days and hours add up: 604800 + 172800 + 10800 = 788400 seconds.
  EXPECT_EQ(weeks->duration(), 7 * 86400 + 2 * 86400 + 3 * 3600);
  auto huge = Recurrence::Parse(u"DTSTART:20100105T100000Z\nDURATION:PT99999999999999S\nRRULE:FREQ=DAILY");
  ASSERT_TRUE(huge);
  // The length is held in an int, so a larger number of seconds is clamped to INT_MAX instead of
  // wrapping.
  EXPECT_EQ(huge->duration(), INT_MAX);
}

TEST_F(RecurrenceTest, EqualityIgnoresTextZoneAndExceptionOrder) {
  // Builds a weekly rule with two cancelled exceptions. The zone is set after parsing, so the
  // start is read as 10:00 UTC in every copy and only the zone name differs.
  auto make = [](const std::u16string& zone, bool reversed) {
    auto r = Recurrence::Parse(u"DTSTART:20100105T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=TU");
    r->set_time_zone(zone);
    std::vector<std::unique_ptr<Event>> ex;
    for (int week = 1; week <= 2; ++week) {
      auto e = std::make_unique<Event>();
      e->set_status(kCancelled);
      // Weeks 1 and 2 give the 12th and the 19th of January, the two Tuesdays after the start.
      e->set_original_date(std::make_unique<DateTime>(WORD(5 + 7 * week), 1, 2010, 10, 0, 0, 0));
      ex.push_back(std::move(e));
    }
    if (reversed) std::swap(ex[0], ex[1]);
    // The recurrence takes over each exception, which leaves null pointers behind in ex.
    for (auto& e : ex) r->AddException(std::move(e));
    return r;
  };
  auto a = make(u"", false), b = make(u"Europe/Berlin", true);
  b->set_text(u"different");
  EXPECT_TRUE(Recurrence::Equals(*a, *b));
  auto c = make(u"", false);
  // Changes one exception through the recurrence, which shows that the content of exceptions is
  // compared and not just their number; clearing them below tests the number.
  c->GetExceptions()[0]->set_status(kConfirmed);
  EXPECT_FALSE(Recurrence::Equals(*a, *c));
  c->ClearExceptions();
  EXPECT_FALSE(Recurrence::Equals(*a, *c));
  auto d = make(u"", false);
  d->set_count(3);
  EXPECT_FALSE(Recurrence::Equals(*a, *d));
  // The free function takes pointers: two nulls are equal, and a null never equals a rule.
  EXPECT_TRUE(RecurrenceEquals(nullptr, nullptr));
  EXPECT_FALSE(RecurrenceEquals(a.get(), nullptr));

  Recurrence fresh;
  EXPECT_EQ(fresh.text(), u"Empty");
  EXPECT_EQ(Recurrence::ToICal(fresh), u"");  // no frequency yet
}

// python3-dateutil expands the rules as written and names their occurrences.
TEST_F(RecurrenceTest, WrittenRulesExpandAsMeantByDateutil) {
  // Fields to write and the occurrences expected from them. start and until are in UTC while
  // occurrences are local: 15:00 UTC is 10:00 in New York in January. The London case crosses the
  // change of 30 March and must stay at 09:00 local. In the last case the start, 10 November, is
  // no last Sunday, so it is not among the occurrences.
  struct Case {
    const char16_t* zone;
    DateTime start;
    int frequency, interval, instance, mask, dayOfMonth, monthOfYear, count;
    const char* until;  // ISO 8601 or null
    const char* occurrences;
  } cases[] = {
      {u"America/New_York", DateTime(7, 1, 2025, 15, 0, 0, 0), Recurrence::kWeekly, 1, 0, 20, -1, -1, 4, nullptr,
       "2025-01-07T10:00,2025-01-09T10:00,2025-01-14T10:00,2025-01-16T10:00"},
      {u"", DateTime(31, 1, 2025), Recurrence::kMonthly, 1, 5, 32, -1, -1, 3, nullptr,
       "2025-01-31T00:00,2025-02-28T00:00,2025-03-28T00:00"},
      {u"", DateTime(31, 1, 2025), Recurrence::kMonthly, 1, 5, 62, -1, -1, 3, nullptr,
       "2025-01-31T00:00,2025-02-28T00:00,2025-03-31T00:00"},
      {u"", DateTime(15, 3, 2025), Recurrence::kYearly, 2, 0, -1, 15, 3, 3, nullptr,
       "2025-03-15T00:00,2027-03-15T00:00,2029-03-15T00:00"},
      {u"America/New_York", DateTime(14, 1, 2025, 14, 0, 0, 0), Recurrence::kMonthly, 1, 2, 4, -1, -1, -1,
       "2025-04-30T00:00:00.000Z", "2025-01-14T09:00,2025-02-11T09:00,2025-03-11T09:00,2025-04-08T09:00"},
      {u"Europe/London", DateTime(28, 3, 2025, 9, 0, 0, 0), Recurrence::kDaily, 2, 0, 0, -1, -1, 3, nullptr,
       "2025-03-28T09:00,2025-03-30T09:00,2025-04-01T09:00"},
      {u"", DateTime(10, 11, 2025, 8, 30, 0, 0), Recurrence::kYearly, 1, 5, 1, -1, 11, 2, nullptr,
       "2025-11-30T08:30,2026-11-29T08:30"},
  };
  std::u16string input;
  for (const Case& c : cases) {
    Recurrence r;
    r.set_time_zone(c.zone);
    r.set_start_date(std::make_unique<DateTime>(c.start));
    r.set_duration(c.start.IsDateOnly() ? 86400 : 3600);
    r.set_frequency(c.frequency);
    r.set_interval(c.interval);
    r.set_instance(c.instance);
    r.set_day_of_week_mask(c.mask);
    r.set_day_of_month(c.dayOfMonth);
    r.set_month_of_year(c.monthOfYear);
    r.set_count(c.count);
    // Without a case value the until date stays null, and the count ends the rule instead.
    if (c.until) r.set_until_date(DateTime::ParseIso8601(FromUtf8(c.until)));
    std::u16string text = Recurrence::ToICal(r);
    ASSERT_FALSE(text.empty());
    // The reader of the written text agrees with the fields.
    auto back = Recurrence::Parse(text);
    ASSERT_TRUE(back) << ToUtf8(text);
    EXPECT_TRUE(Recurrence::Equals(r, *back)) << ToUtf8(text);
    // The separator also follows the last block, so the script sees an empty block at the end and
    // skips it.
    input += text + u"\n----\n";
  }
  // Prints one line per rule, after removing the lines for length and end. list() expands a rule
  // fully before the cut to ten, so a new case needs a count or an until to keep the expansion
  // short.
  const char* script = R"PY(
import sys
from dateutil.rrule import rrulestr
for block in sys.stdin.read().split("\n----\n"):
    lines = [l for l in block.replace("\r", "").split("\n") if l and not l.startswith(("DURATION", "DTEND"))]
    if lines:
        print(",".join(d.strftime("%Y-%m-%dT%H:%M") for d in list(rrulestr("\n".join(lines)))[:10]))
)PY";
  std::string scriptPath = testsupport::NewDir("py") + "/rrule.py";
  testsupport::WriteFile(scriptPath, script);
  int rc = -1;
  std::string out = testsupport::Run("/usr/bin/python3 " + testsupport::ShellQuote(scriptPath), ToUtf8(input), &rc);
  ASSERT_EQ(rc, 0);
  // SplitString drops empty pieces, so the final line feed adds nothing. A rule without
  // occurrences would print an empty line, which is dropped too and then caught by the size check.
  std::vector<std::string> lines = SplitString(out, std::string("\n"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].occurrences) << "case " << i;
}

}  // namespace
