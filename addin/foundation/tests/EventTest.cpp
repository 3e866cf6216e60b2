/*
 * Checks how events are compared, copied and dumped. The tests start from two equal events built
 * by the same helper, change one of them, and look at the bit mask from CompareTo, where a set bit
 * means that part matches, and at the verdicts of Equals and EqualsForSync. The verdicts are
 * looser than the mask, since some differences clear a bit without making the events unequal.
 * Recurring events are compared through their rule and not through their own start and end.
 */
#include "Event.h"
#include "Recurrence.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

namespace {

using namespace calendar_tidelink_addin;

// Builds a new event on every call, so a test can change one copy without touching the other. The
// guests are an organizer and a required guest because their responses are compared differently.
std::unique_ptr<Event> Sample() {
  auto e = std::make_unique<Event>();
  e->set_id(u"id1");
  e->set_ical_uid(u"uid1");
  e->set_title(u"Meeting");
  e->set_location(u"Room");
  e->set_body(u"Body");
  e->set_busy_status(kBusy);
  e->set_status(kConfirmed);
  e->set_start(std::make_unique<DateTime>(5, 1, 2010, 10, 0, 0, 0));
  e->set_end(std::make_unique<DateTime>(5, 1, 2010, 11, 0, 0, 0));
  e->set_updated(std::make_unique<DateTime>(1, 1, 2010, 0, 0, 0, 0));
  e->AddGuest(u"Org@Example.org", u"Org", kOrganizer, kAccepted);
  e->AddGuest(u"guest@example.org", u"Guest", kRequired, kInvited);
  return e;
}

std::unique_ptr<Recurrence> Weekly() {
  auto r = std::make_unique<Recurrence>();
  // 5 January 2010 is a Tuesday, so the start is itself one of the days in the mask. Its hour,
  // 15:00, differs from the 10:00 of Sample, which lets a dump or comparison show which of the two
  // starts was used.
  r->set_start_date(std::make_unique<DateTime>(5, 1, 2010, 15, 0, 0, 0));
  r->set_duration(3600);
  r->set_frequency(Recurrence::kWeekly);
  r->set_day_of_week_mask(Recurrence::kTuesday | Recurrence::kThursday);
  return r;
}

// Each case changes the second event and names the bits that must clear.
TEST(Event, CompareToClearsTheBitOfEachDifferingPart) {
  // The mask and the verdict are stated separately because they can disagree: a change of the
  // updated stamp or the sequence number clears its bit, yet the events still count as equal.
  struct Case {
    const char* what;
    void (*change)(Event&);
    int clearedBits;
    bool equals;
  } cases[] = {
      {"nothing", [](Event&) {}, 0, true},
      {"updated", [](Event& e) { e.set_updated(nullptr); }, 1 << Event::kUpdatedBit, true},
      {"sequence", [](Event& e) { e.set_sequence_num(3); }, 1 << Event::kSequenceBit, true},
      {"title layout", [](Event& e) { e.set_title(u" Meeting\r\n"); }, 0, true},
      {"title case", [](Event& e) { e.set_title(u"MEETING"); }, 1 << Event::kTitleBit, false},
      {"location", [](Event& e) { e.set_location(u"Hall"); }, 1 << Event::kLocationBit, false},
      {"body tabs", [](Event& e) { e.set_body(u"\tBody\n"); }, 0, true},
      {"all day", [](Event& e) { e.set_all_day(true); }, 1 << Event::kAllDayBit, false},
      {"start", [](Event& e) { e.set_start(nullptr); }, 1 << Event::kStartBit, false},
      {"end", [](Event& e) { e.set_end(std::make_unique<DateTime>(5, 1, 2010, 12, 0, 0, 0)); }, 1 << Event::kEndBit, false},
      {"busy", [](Event& e) { e.set_busy_status(kFree); }, 1 << Event::kBusyStatusBit, false},
      {"status", [](Event& e) { e.set_status(kTentative); }, 1 << Event::kStatusBit, false},
      {"guest response", [](Event& e) { e.guests().erase(u"guest@example.org"); e.AddGuest(u"guest@example.org", u"G", kRequired, kAccepted); },
       1 << Event::kGuestsBit, false},
      {"organizer response", [](Event& e) { e.guests().erase(u"Org@Example.org"); e.AddGuest(u"Org@Example.org", u"O", kOrganizer, kInvited); },
       0, true},
      {"extra guest", [](Event& e) { e.AddGuest(u"x@y", u"X", kOptional, kInvited); }, 1 << Event::kGuestsBit, false},
      {"reminder set", [](Event& e) { e.set_reminder_set(true); }, 1 << Event::kReminderBit, false},
      {"reminder seconds unset", [](Event& e) { e.set_reminder_seconds(900); }, 0, true},
      {"recurring vs single", [](Event& e) { e.set_is_recurring(true); e.set_recurrence(Weekly()); },
       (1 << Event::kStartBit) | (1 << Event::kEndBit) | (1 << Event::kRecurrenceBit), false},
  };
  for (const Case& c : cases) {
    auto a = Sample(), b = Sample();
    c.change(*b);
    int mask = a->CompareTo(*b);
    // 0x1FFF is thirteen set bits, the mask of two events that match throughout. Blanks, tabs and
    // line ends around a text do not count, but its case does. Reminder seconds are ignored while
    // no reminder is set, and an organizer's response is ignored where a guest's is not. When only
    // one event recurs, the start, end and recurrence bits clear together.
    EXPECT_EQ(mask, 0x1FFF & ~c.clearedBits) << c.what;
    EXPECT_EQ(a->Equals(*b), c.equals) << c.what;
  }
}

TEST(Event, RecurringEventsCompareByRule) {
  auto a = Sample(), b = Sample();
  for (Event* e : {a.get(), b.get()}) {
    e->set_is_recurring(true);
    e->set_recurrence(Weekly());
  }
  b->set_start(std::make_unique<DateTime>(9, 9, 2011, 9, 0, 0, 0));  // the rule's own start counts
  EXPECT_TRUE(a->Equals(*b));
  b->recurrence()->set_interval(2);
  EXPECT_FALSE(a->Equals(*b));
  // Still marked as recurring but without a rule: a rule on one side only clears the bit, and none
  // on either side counts as a match.
  b->set_recurrence(nullptr);
  EXPECT_EQ(a->CompareTo(*b) & (1 << Event::kRecurrenceBit), 0);
  a->set_recurrence(nullptr);
  EXPECT_TRUE(a->Equals(*b));
  // With the reminder flag on in both events the seconds do count, so 600 against 300 makes them
  // unequal.
  a->set_reminder_set(true);
  a->set_reminder_seconds(600);
  b->set_reminder_set(true);
  b->set_reminder_seconds(300);
  EXPECT_FALSE(a->Equals(*b));
}

TEST(Event, GuestsAndOrganizer) {
  Event e;
  e.AddGuest(u"A@X.org", u"Caps", kRequired, kInvited);
  e.AddGuest(u"a@x.org", u"Lower", kOrganizer, kAccepted);
  e.AddGuest(u"a@x.org", u"Again", kOptional, kDeclined);  // the first one stays
  EXPECT_EQ(e.guests().size(), 2u);
  EXPECT_EQ(e.guests().at(u"A@X.org").email(), u"a@x.org");
  EXPECT_EQ(e.guests().at(u"a@x.org").name(), u"Lower");
  EXPECT_TRUE(e.HasGuest(u"a@x.org"));
  EXPECT_TRUE(e.IsOrganizer(u"a@x.org"));
  // The role belongs to the entry under exactly this spelling, and that one was added as a
  // required guest.
  EXPECT_FALSE(e.IsOrganizer(u"A@X.org"));
  // Two organizers match in spite of different names, responses and letter case of the address;
  // for the optional guest below, a different response is enough to differ.
  EXPECT_TRUE(Attendee(u"o@x", u"", kOrganizer, kAccepted) == Attendee(u"O@X", u"n", kOrganizer, kInvited));
  EXPECT_FALSE(Attendee(u"o@x", u"", kOptional, kAccepted) == Attendee(u"o@x", u"", kOptional, kInvited));
}

TEST(Event, EqualsForSyncOfCancelledExceptions) {
  auto a = Sample(), b = Sample();
  for (Event* e : {a.get(), b.get()}) {
    e->set_status(kCancelled);
    e->set_original_date(std::make_unique<DateTime>(12, 1, 2010, 15, 0, 0, 0));
  }
  b->set_title(u"Other");
  // Two cancelled exceptions stand for the same removed occurrence when their original dates
  // agree, so the differing title is not looked at.
  EXPECT_TRUE(a->EqualsForSync(*b));
  b->set_original_date(std::make_unique<DateTime>(19, 1, 2010, 15, 0, 0, 0));
  EXPECT_FALSE(a->EqualsForSync(*b));
  b->set_original_date(std::make_unique<DateTime>(12, 1, 2010, 15, 0, 0, 0));
  b->set_status(kConfirmed);
  // The shortcut needs both sides to be cancelled. The original dates agree again here, but one
  // event is confirmed.
  EXPECT_FALSE(a->EqualsForSync(*b));
}

TEST(Event, DumpListsFieldsInOrder) {
  auto e = Sample();
  e->set_original_date(std::make_unique<DateTime>(12, 1, 2010, 15, 0, 0, 0));
  // The enum values appear as plain numbers, so renumbering busy states, statuses, responses or
  // attendance types changes this text. An event that does not recur has no recurrence line.
  EXPECT_EQ(e->Dump(),
            u"id = id1\nupdated = 20100101T000000Z\ntitle = Meeting\nlocation = Room\nall_day = 0\nis_recurring = 0\n"
            u"start = 20100105T100000Z\nend = 20100105T110000Z\noriginal_date = 20100112T150000Z\nbody = Body\n"
            u"busy_status = 1\nstatus = 2\nreminder_set = 0\nreminder_seconds = 0\nical_uid = uid1\n"
            u"sequence_num = 0\nload_failed = 0\nGuests:\n"
            u"name = Org email = Org@Example.org response_status = 2 attendance_type = 3\n"
            u"name = Guest email = guest@example.org response_status = 1 attendance_type = 2\n");

  Event r;
  r.set_id(u"r");
  r.set_is_recurring(true);
  r.set_start(std::make_unique<DateTime>(5, 1, 2010, 10, 0, 0, 0));
  auto rule = Weekly();
  auto ex = std::make_unique<Event>();
  // The original date is what the dump prints under EXCEPTIONS, so the exception needs nothing
  // else. 7 January is a Thursday and thus a day the rule produces.
  ex->set_original_date(std::make_unique<DateTime>(7, 1, 2010, 15, 0, 0, 0));
  rule->AddException(std::move(ex));
  r.set_recurrence(std::move(rule));
  std::u16string dump = r.Dump();
  EXPECT_NE(dump.find(u"is_recurring = 1\nrecurrence = DTSTART;TZID=:20100105T150000Z\r\nDURATION:PT3600S\r\n"
                      u"RRULE:FREQ=WEEKLY;BYDAY=TU,TH\nEXCEPTIONS\n20100107T150000Z\nbody = "),
            std::u16string::npos)
      << ToUtf8(dump);
  // For a recurring event the recurrence text takes the place of start and end, although a start
  // was set above. Without guests even the heading is left out.
  EXPECT_EQ(dump.find(u"start = "), std::u16string::npos);
  EXPECT_EQ(dump.find(u"Guests:"), std::u16string::npos);

  auto copy = r.Clone();
  // Equal dumps show that the copy carries the rule and its exceptions as well as the plain
  // fields.
  EXPECT_EQ(copy->Dump(), dump);
}

}  // namespace
