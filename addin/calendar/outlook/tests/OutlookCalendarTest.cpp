// The Outlook backend over the object model and the MAPI layer, in a
// temporary HOME with one profile.
#include "MapiPropHelpers.h"
#include "OutlookCalendar.h"
#include "OutlookBackendTest.h"
#include "OutlookTestHelpers.h"
#include "Recurrence.h"
#include "StringUtils.h"
#include "TimeZoneTable.h"
#include "mapitest.h"
#include "outlook.h"
#include "timezoneapi.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <map>

using namespace calendar_tidelink_addin;
using namespace outlook_test;

namespace {

// Helpers shared by the tests below. Events made by Single go in through the backend's Import,
// items made by MakeItem go in through the object model, and both are read back through the
// backend's own listing, so a test compares two separate paths to the same stored item.
class OutlookCalendarTest : public OutlookBackendTest {
 protected:
  // DateTime takes the day first, so this is 5 March 2031 from 09:00 to 10:00. The fields are
  // chosen to be told apart after a round trip: a reminder of 600 seconds, sequence number 3 and
  // two guests with different roles and answers.
  std::unique_ptr<Event> Single() {
    auto e = std::make_unique<Event>();
    e->set_ical_uid(u"abc-123@example.org");
    e->set_title(u"Budget review");
    e->set_location(u"Room 7");
    e->set_body(u"Numbers");
    e->set_start(std::make_unique<DateTime>(5, 3, 2031, 9, 0, 0, 0));
    e->set_end(std::make_unique<DateTime>(5, 3, 2031, 10, 0, 0, 0));
    e->set_status(kConfirmed);
    e->set_busy_status(kBusy);
    e->set_reminder_set(true);
    e->set_reminder_seconds(600);
    e->set_sequence_num(3);
    // The organizer is the address the fixture logs on with, which makes this the user's own
    // meeting. The tests of received meetings build their own event with another organizer.
    e->AddGuest(u"me@example.org", u"Me", kOrganizer, kAccepted);
    e->AddGuest(u"ann@example.org", u"Ann", kRequired, kDeclined);
    return e;
  }
  // An appointment made through the object model, as the user makes one.
  std::u16string MakeItem(const std::u16string& subject, DATE start, DATE end, LONG busy = 2) {
    // The object model counts item types from 0, a mail; 1 asks for an appointment.
    Var item = Call(app_, u"CreateItem", {Var(1)});
    EXPECT_EQ(S_OK, Put(item.Obj(), u"Subject", Var(subject.c_str())));
    EXPECT_EQ(S_OK, Put(item.Obj(), u"Start", Var::Date(start)));
    EXPECT_EQ(S_OK, Put(item.Obj(), u"End", Var::Date(end)));
    EXPECT_EQ(S_OK, Put(item.Obj(), u"BusyStatus", Var(busy)));
    Call(item.Obj(), u"Save");
    // The id is read after Save, since an item that was never saved has no EntryID to give.
    return Get(item.Obj(), u"EntryID").Text();
  }
  // The item of that id, listed and fully loaded.
  Event* Loaded(const std::u16string& id) {
    // Lists the calendar again on each call, so changes made behind the backend's back through the
    // object model or MAPI are seen. The event returned stays owned by the backend's map, so
    // callers copy the values they want to compare before they list again.
    std::u16string message;
    // EXPECT is used and not ASSERT because the ASSERT macros return without a value, which does
    // not compile in a function that returns a pointer. Callers test the result for null instead.
    EXPECT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
    auto it = outlook_->events().find(id);
    if (it == outlook_->events().end()) return nullptr;
    EXPECT_TRUE(outlook_->LoadEvent(it->second.get()));
    return it->second.get();
  }
  // Opens the item through the object model by its id, apart from the backend, so that tests can
  // look at or change what is stored without going through the code they test.
  Var Item(const std::u16string& id) {
    Var ns = Call(app_, u"GetNamespace", {Var(u"MAPI")});
    return Call(ns.Obj(), u"GetItemFromID", {Var(id.c_str())});
  }
  Event* Find(const std::u16string& uid) {
    // The backend's map is keyed by item id, so a UID has to be searched for. The first match is
    // returned, and null when there is none.
    for (auto& [id, e] : outlook_->events())
      if (e->ical_uid() == uid) return e.get();
    return nullptr;
  }
};

TEST_F(OutlookCalendarTest, ImportedEventLoadsBackWithGuestsUidAndSequence) {
  auto event = Single();
  std::u16string id, message;
  std::unique_ptr<DateTime> updated;
  // Import reports the new item's id and its modification time through its out parameters; both
  // must be filled on success.
  ASSERT_EQ(S_OK, outlook_->Import(event.get(), id, updated, message));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(updated);

  // The listing alone need not hold the details, so LoadEvent is called on the listed event before
  // its fields are compared.
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  ASSERT_EQ(1u, outlook_->events().size());
  Event* loaded = Find(u"abc-123@example.org");
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(id, loaded->id());
  ASSERT_TRUE(outlook_->LoadEvent(loaded));
  EXPECT_EQ(u"Budget review", loaded->title());
  EXPECT_EQ(u"Room 7", loaded->location());
  EXPECT_EQ(u"Numbers", loaded->body());
  ASSERT_TRUE(loaded->start());
  EXPECT_EQ(*event->start(), *loaded->start());
  EXPECT_EQ(*event->end(), *loaded->end());
  EXPECT_EQ(kConfirmed, loaded->status());
  EXPECT_EQ(kBusy, loaded->busy_status());
  EXPECT_TRUE(loaded->reminder_set());
  EXPECT_EQ(600, loaded->reminder_seconds());
  EXPECT_EQ(3, loaded->sequence_num());
  EXPECT_FALSE(loaded->is_recurring());
  EXPECT_TRUE(loaded->IsOrganizer(u"me@example.org"));
  ASSERT_TRUE(loaded->HasGuest(u"ann@example.org"));
  EXPECT_EQ(kRequired, loaded->guests().at(u"ann@example.org").attendance_type());
  EXPECT_EQ(kDeclined, loaded->guests().at(u"ann@example.org").response_status());
  EXPECT_EQ(u"Ann", loaded->guests().at(u"ann@example.org").name());

  // MAPI sees the same item: the Global Object ID wraps the UID.
  MapiView view;
  IMessage* msg = view.Open(id);
  ASSERT_NE(nullptr, msg);
  LPSPropValue goid = One(msg, Named(msg, PSETID_Meeting, 0x0003, PT_BINARY));
  ASSERT_NE(nullptr, goid);
  EXPECT_EQ(u"abc-123@example.org", GlobalObjectIdToUid(goid->Value.bin.lpb, goid->Value.bin.cb));
  EXPECT_EQ(52u + 19u + 1u, goid->Value.bin.cb);
  // Property values handed out by One are MAPI buffers that the caller frees, and the message
  // opened by the view has to be released as well.
  MAPIFreeBuffer(goid);
  LPSPropValue sender = One(msg, PR_SENDER_EMAIL_ADDRESS_W);
  ASSERT_NE(nullptr, sender);
  EXPECT_EQ(u"me@example.org", std::u16string((const char16_t*)sender->Value.lpszW));
  MAPIFreeBuffer(sender);
  msg->Release();

  // Update, then delete.
  event->set_title(u"Budget review (final)");
  std::u16string same;
  // An update writes into the existing item, so the id that comes back must be the one passed in.
  // An id that changed would break whoever stored it.
  ASSERT_EQ(S_OK, outlook_->Update(id, event.get(), same, updated, message));
  EXPECT_EQ(id, same);
  std::u16string none;
  ASSERT_EQ(S_OK, outlook_->Delete(id, none));
  // Starts as null so that the last check shows that a failed lookup hands out no object.
  IDispatch* gone = nullptr;
  EXPECT_NE(S_OK, outlook_->GetItemFromID(id, &gone));
  EXPECT_EQ(nullptr, gone);
}

TEST_F(OutlookCalendarTest, RecurringEventWithCancelledOccurrenceRoundTrips) {
  auto event = std::make_unique<Event>();
  event->set_ical_uid(u"series-1@example.org");
  event->set_title(u"Weekly");
  // 7 January 2031 is a Tuesday, which agrees with the rule's weekday mask. 08:00 UTC is 09:00 in
  // Berlin in winter.
  event->set_start(std::make_unique<DateTime>(7, 1, 2031, 8, 0, 0, 0));
  event->set_end(std::make_unique<DateTime>(7, 1, 2031, 9, 0, 0, 0));
  event->set_status(kConfirmed);
  event->set_busy_status(kBusy);
  event->set_is_recurring(true);
  auto rule = std::make_unique<Recurrence>();
  rule->set_start_date(std::make_unique<DateTime>(7, 1, 2031, 8, 0, 0, 0));
  rule->set_duration(3600);
  rule->set_frequency(Recurrence::kWeekly);
  rule->set_day_of_week_mask(Recurrence::kTuesday);
  rule->set_count(5);
  rule->set_time_zone(u"Europe/Berlin");
  auto cancelled = std::make_unique<Event>();
  cancelled->set_status(kCancelled);
  // A cancelled occurrence is named by the start it would have had. The 14th is one week after the
  // first, so it is the second of the five.
  cancelled->set_original_date(std::make_unique<DateTime>(14, 1, 2031, 8, 0, 0, 0));
  rule->AddException(std::move(cancelled));
  event->set_recurrence(std::move(rule));
  std::u16string id, message;
  std::unique_ptr<DateTime> updated;
  ASSERT_EQ(S_OK, outlook_->Import(event.get(), id, updated, message));
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  Event* loaded = Find(u"series-1@example.org");
  ASSERT_NE(nullptr, loaded);
  ASSERT_TRUE(outlook_->LoadEvent(loaded));
  ASSERT_TRUE(loaded->is_recurring());
  Recurrence* r = loaded->recurrence();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(Recurrence::kWeekly, r->frequency());
  EXPECT_EQ(Recurrence::kTuesday, r->day_of_week_mask());
  EXPECT_EQ(5, r->count());
  EXPECT_EQ(u"Europe/Berlin", r->time_zone());
  ASSERT_TRUE(r->start_date());
  EXPECT_EQ(DateTime(7, 1, 2031, 8, 0, 0, 0), *r->start_date());
  EXPECT_EQ(3600, r->duration());
  // The deleted occurrence has to come back as an exception with status cancelled, not merely be
  // absent from the series.
  auto exceptions = r->GetExceptions();
  ASSERT_EQ(1u, exceptions.size());
  EXPECT_EQ(kCancelled, exceptions[0]->status());
  ASSERT_TRUE(exceptions[0]->original_date());
  EXPECT_EQ(DateTime(14, 1, 2031, 8, 0, 0, 0), *exceptions[0]->original_date());
  // The exception was built without a UID, so the one expected here can come from the series
  // alone.
  EXPECT_EQ(u"series-1@example.org", exceptions[0]->ical_uid());
}

TEST_F(OutlookCalendarTest, ItemWithoutGlobalObjectIdGetsAGeneratedUidThatStays) {
  Var ns = Call(app_, u"GetNamespace", {Var(u"MAPI")});
  Var item = Call(app_, u"CreateItem", {Var(1)});
  ASSERT_EQ(S_OK, Put(item.Obj(), u"Subject", Var(u"Made in Outlook")));
  // The item is made directly through the object model, so nothing of ours has written a UID on it
  // before the first listing.
  ASSERT_EQ(S_OK, Put(item.Obj(), u"Start", Var::Date(MakeDate(2030, 1, 1, 8))));
  Call(item.Obj(), u"Save");
  std::u16string message;
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  ASSERT_EQ(1u, outlook_->events().size());
  std::u16string uid = outlook_->events().begin()->second->ical_uid();
  // The UID is the 56-byte id written as hex digits, two for each byte: 112 characters.
  ASSERT_EQ(112u, uid.size());
  // 48 digits are the first 24 bytes: the 16 that open an Outlook meeting id and eight zero bytes.
  EXPECT_EQ(u"040000008200E00074C5B7101A82E0080000000000000000", uid.substr(0, 48));
  // The generated part is 16 bytes long and stands in the id twice: digits 48 to 79 and again 80
  // to 111.
  EXPECT_EQ(uid.substr(48, 32), uid.substr(80, 32));
  // A second listing must find the same UID and not generate another one, or the event would look
  // like a new one after each listing.
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  EXPECT_EQ(uid, outlook_->events().begin()->second->ical_uid());
}

TEST(GlobalObjectId, WrapperFormsAndOutlookIds) {
  Event e;
  // A UID may end in a bar and a date of eight digits. The date is taken off the text and kept in
  // bytes of its own, so the wrapper holds "abc" alone: 52 + 3 + 1 = 56 bytes.
  e.set_ical_uid(u"abc|20091231");
  LPSPropValue v = nullptr;
  ASSERT_EQ(S_OK, UidToGlobalObjectId(&e, &v));
  ASSERT_EQ(56u, v->Value.bin.cb);
  // 2009 is 0x07D9, stored high byte first in bytes 16 and 17; month 12 is 0x0C and day 31 is
  // 0x1F.
  EXPECT_EQ(0x07, v->Value.bin.lpb[16]);
  EXPECT_EQ(0xD9, v->Value.bin.lpb[17]);
  EXPECT_EQ(0x0C, v->Value.bin.lpb[18]);
  EXPECT_EQ(0x1F, v->Value.bin.lpb[19]);
  // The length of what follows byte 40. With 56 bytes in all that is 16, or 0x10.
  EXPECT_EQ(0x10, v->Value.bin.lpb[36]);
  // On the way back the date is joined to the text again, so the UID returns with its bar and
  // eight digits.
  EXPECT_EQ(u"abc|20091231", GlobalObjectIdToUid(v->Value.bin.lpb, v->Value.bin.cb));
  MAPIFreeBuffer(v);
  // A UID that already is an Outlook id in hex is not wrapped a second time. Its 112 digits become
  // 56 raw bytes, and reading those gives the same digits back.
  std::u16string meeting = u"040000008200E00074C5B7101A82E008000000001122334455667788000000000000000010000000"
                           u"0102030405060708090A0B0C0D0E0F10";
  e.set_ical_uid(meeting);
  // The buffer of the first conversion has been freed by now, because this call stores a new
  // pointer in the same variable.
  ASSERT_EQ(S_OK, UidToGlobalObjectId(&e, &v));
  ASSERT_EQ(56u, v->Value.bin.cb);
  EXPECT_EQ(meeting, GlobalObjectIdToUid(v->Value.bin.lpb, v->Value.bin.cb));
  MAPIFreeBuffer(v);
}

TEST(GlobalObjectId, UidsRoundTripAsTextAndShortWrappersGiveNone) {
  // Written and read back as the same text, whatever its characters.
  for (const char16_t* uid : {u"caf\u00e9-42@example.org", u"\u6771\u4eac|20311231", u"plain@example.org"}) {
    // The three texts cover an accented letter, characters outside Latin script together with a
    // date suffix, and plain ASCII.
    Event e;
    e.set_ical_uid(uid);
    LPSPropValue v = nullptr;
    ASSERT_EQ(S_OK, UidToGlobalObjectId(&e, &v));
    EXPECT_EQ(std::u16string(uid), GlobalObjectIdToUid(v->Value.bin.lpb, v->Value.bin.cb)) << ToUtf8(uid);
    MAPIFreeBuffer(v);
  }
  // The wrapper's header without a UID after it: no UID (a new one is made).
  Event e;
  e.set_ical_uid(u"abc|20091231");
  LPSPropValue v = nullptr;
  ASSERT_EQ(S_OK, UidToGlobalObjectId(&e, &v));
  // The full value has 56 bytes with the UID from byte 52 on. Cuts at 20 and 36 end within the
  // header, 52 ends right before the text, and 53 leaves the single letter "a" without its closing
  // zero; each must give an empty UID.
  for (ULONG cut : {20u, 36u, 52u, 53u})
    EXPECT_EQ(u"", GlobalObjectIdToUid(v->Value.bin.lpb, cut)) << cut;
  // Bytes that do not have the form of an id with a wrapped UID are returned as plain hex, two
  // digits for each byte, so seven bytes give 14 digits. The temporary vector lives until the end
  // of the whole expression, which covers the call.
  EXPECT_EQ(u"07000000820000", GlobalObjectIdToUid(std::vector<BYTE>{7, 0, 0, 0, 0x82, 0, 0}.data(), 7));
  MAPIFreeBuffer(v);
}

TEST(Conversions, ReminderSnapping) {
  // -1 stands for no reminder and passes through. 0 rises to the smallest step, 300; 420 (7
  // minutes) goes up to 600; 600 and 2700 are steps themselves; and 1814400 (three weeks) is
  // brought down to the largest expected here, 604800 (one week).
  struct { int in, out; } cases[] = {{-1, -1}, {0, 300}, {420, 600}, {600, 600}, {1814400, 604800}, {2700, 2700}};
  for (auto c : cases) EXPECT_EQ(c.out, SnapReminderSeconds(c.in)) << c.in;
}

}  // namespace

namespace {

// A series in the zone given, its first occurrence at start (UTC), one hour long.
std::unique_ptr<Event> Series(const std::u16string& uid, const DateTime& start, const std::u16string& zone) {
  // The rule leaves here without a frequency or an end. Callers set the frequency, the weekday
  // mask and the count or until date through recurrence() before they import the event.
  auto e = std::make_unique<Event>();
  e->set_ical_uid(uid);
  e->set_title(u"Series " + uid);
  e->set_start(std::make_unique<DateTime>(start));
  // AddSeconds returns a new DateTime that the caller owns, so it can be passed on as it is here,
  // or dereferenced where a value is needed.
  e->set_end(start.AddSeconds(3600));
  e->set_status(kConfirmed);
  e->set_busy_status(kBusy);
  e->set_is_recurring(true);
  auto rule = std::make_unique<Recurrence>();
  rule->set_start_date(std::make_unique<DateTime>(start));
  // Has to agree with the event's own end, which is also 3600 seconds after the start.
  rule->set_duration(3600);
  rule->set_time_zone(zone);
  e->set_recurrence(std::move(rule));
  return e;
}

// The original date says which occurrence is replaced, and the start says where it goes. Both are
// UTC, and the moved occurrence keeps the length of one hour that Series gives.
std::unique_ptr<Event> Moved(const DateTime& original, const DateTime& start, const std::u16string& title) {
  auto x = std::make_unique<Event>();
  x->set_title(title);
  x->set_original_date(std::make_unique<DateTime>(original));
  x->set_start(std::make_unique<DateTime>(start));
  x->set_end(start.AddSeconds(3600));
  x->set_status(kConfirmed);
  x->set_busy_status(kBusy);
  return x;
}

// A cancelled occurrence needs its status and its original date; it has no title and no times of
// its own.
std::unique_ptr<Event> Cancelled(const DateTime& original) {
  auto x = std::make_unique<Event>();
  x->set_status(kCancelled);
  x->set_original_date(std::make_unique<DateTime>(original));
  return x;
}

// The machine's zone for one test.
struct MachineZone {
  explicit MachineZone(const char* zone) {
    // TZ belongs to the whole process, so all code that asks for local time sees the change, the
    // backend's included. tzset makes the C library read the variable again.
    setenv("TZ", zone, 1);
    tzset();
  }
  ~MachineZone() {
    // Goes to UTC whatever was set before, so tests that set no zone and run after this one find
    // the machine in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Remembers the progress it is shown; cancels after a number of questions.
class RecordingMonitor : public NullProgressMonitor {
 public:
  // A negative number, the default, means that the monitor does not cancel.
  explicit RecordingMonitor(int cancelAfter = -1) : cancelAfter_(cancelAfter) {}
  void SubTask(const std::u16string& name) override { subTasks.push_back(name); }
  // With a limit of 10 the first ten questions are answered no and the eleventh yes, as are the
  // later ones. A negative limit ends the test before the counter is touched.
  bool IsCanceled() override { return cancelAfter_ >= 0 && ++asked_ > cancelAfter_; }
  std::vector<std::u16string> subTasks;

 private:
  int cancelAfter_;
  int asked_ = 0;
};

}  // namespace

TEST_F(OutlookCalendarTest, BusyStatusOfOwnItemsAndOfReceivedMeetings) {
  const struct {
    LONG outlook;
    int status, busy;
  } own[] = {{0, kConfirmed, kFree}, {1, kTentative, kBusy}, {2, kConfirmed, kBusy}, {3, kConfirmed, kBusy}};
  // Outlook keeps one value where the event has two. Free (0) is a confirmed event that takes no
  // time, tentative (1) becomes the status while the time still counts as busy, and out of office
  // (3) reads the same as busy (2).
  for (const auto& c : own) {
    std::u16string id = MakeItem(u"Busy", MakeDate(2031, 2, 3, 9), MakeDate(2031, 2, 3, 10), c.outlook);
    Event* e = Loaded(id);
    ASSERT_NE(nullptr, e) << c.outlook;
    EXPECT_EQ(c.status, e->status()) << c.outlook;
    EXPECT_EQ(c.busy, e->busy_status()) << c.outlook;
  }

  // A meeting the user was invited to: what the user answered (the intended
  // busy status) counts, not the item's own value.
  const struct {
    LONG intended;
    int status, busy;
  } received[] = {{0, kConfirmed, kFree}, {1, kTentative, kBusy}, {9, kConfirmed, kBusy}};
  // The value 9 is none of the object model's busy values. It must fall back to confirmed and
  // busy, not to free.
  for (const auto& c : received) {
    auto invite = std::make_unique<Event>();
    // The digit makes the UIDs invite-0, invite-1 and invite-9, so no two of the imported meetings
    // share one.
    invite->set_ical_uid(u"invite-" + std::u16string(1, char16_t(u'0' + c.intended)));
    invite->set_title(u"Invitation");
    invite->set_start(std::make_unique<DateTime>(5, 3, 2031, 9, 0, 0, 0));
    invite->set_end(std::make_unique<DateTime>(5, 3, 2031, 10, 0, 0, 0));
    invite->set_status(kConfirmed);
    invite->set_busy_status(kBusy);
    // The organizer is someone else and the user is a plain guest. This is what makes the backend
    // treat the item as received and look at the intended status.
    invite->AddGuest(u"boss@example.org", u"Boss", kOrganizer, kAccepted);
    invite->AddGuest(u"me@example.org", u"Me", kRequired, kAccepted);
    std::u16string id, message;
    std::unique_ptr<DateTime> updated;
    ASSERT_EQ(S_OK, outlook_->Import(invite.get(), id, updated, message));
    Var item = Item(id);
    SPropValue v{};
    v.Value.l = c.intended;
    // Written past the backend, straight onto the stored item. The item's own busy value stays
    // what the import made of kBusy, so the results for 0 and 1 can come from this property alone.
    ASSERT_EQ(S_OK, SetNamedProperty(item.Obj(), PSETID_Appointment, 0x8224, &v, PT_LONG));
    Event* e = Loaded(id);
    ASSERT_NE(nullptr, e);
    EXPECT_FALSE(e->IsOrganizer(u"me@example.org"));
    EXPECT_EQ(c.status, e->status()) << c.intended;
    EXPECT_EQ(c.busy, e->busy_status()) << c.intended;
  }
}

TEST_F(OutlookCalendarTest, RemindersOfPastEventsStayOnlyInTheUserProperty) {
  // Written: Outlook reminds only of what is still to come.
  const struct {
    const char* name;
    DateTime start;
    bool recurring;
    bool pastUntil;
    bool outlookReminder;
  } written[] = {
      {"future single", DateTime(5, 3, 2031, 9, 0, 0, 0), false, false, true},
      {"past single", DateTime(5, 3, 2020, 9, 0, 0, 0), false, false, false},
      {"series ending in the past", DateTime(7, 1, 2020, 9, 0, 0, 0), true, true, false},
      {"series without end", DateTime(7, 1, 2020, 9, 0, 0, 0), true, false, true},
  };
  // The dates are fixed, so the test counts on running after 2020 and before 5 March 2031. The
  // endless series began in 2020 but still has occurrences to come, which is why Outlook keeps its
  // reminder.
  for (const auto& c : written) {
    std::unique_ptr<Event> e;
    if (c.recurring) {
      // The case's name also serves as the UID, which gives each imported event one of its own.
      e = Series(FromUtf8(c.name), c.start, u"Europe/Berlin");
      e->recurrence()->set_frequency(Recurrence::kWeekly);
      e->recurrence()->set_day_of_week_mask(Recurrence::kTuesday);
      // The last occurrence is on 28 January 2020, three weeks after the first. An until date in
      // the past is all that sets this case apart from the endless series.
      if (c.pastUntil) e->recurrence()->set_until_date(std::make_unique<DateTime>(28, 1, 2020, 9, 0, 0, 0));
    } else {
      e = Single();
      e->set_ical_uid(FromUtf8(c.name));
      // Replaces the dates that Single sets; the end has to move along with the start.
      e->set_start(std::make_unique<DateTime>(c.start));
      e->set_end(c.start.AddSeconds(3600));
    }
    e->set_reminder_set(true);
    e->set_reminder_seconds(600);
    std::u16string id, message;
    std::unique_ptr<DateTime> updated;
    ASSERT_EQ(S_OK, outlook_->Import(e.get(), id, updated, message)) << c.name;
    Var item = Item(id);
    // Outlook's own flag says whether the mail client would remind. It is off for events that are
    // over, although the event itself asks for a reminder.
    EXPECT_EQ(c.outlookReminder, Get(item.Obj(), u"ReminderSet").Bool()) << c.name;
    VARIANT kept;
    VariantInit(&kept);
    ASSERT_EQ(S_OK, GetUserProperty(item.Obj(), kReminderUserProperty, &kept)) << c.name;
    // The reminder is kept beside Outlook's flag as text, whether or not the flag was set.
    // VariantClear then frees the string.
    EXPECT_EQ(kept.vt, VT_BSTR) << c.name;
    VariantClear(&kept);
    Event* loaded = Loaded(id);
    ASSERT_NE(nullptr, loaded) << c.name;
    // All four cases load with the reminder they were given. For the two past ones Outlook's flag
    // is off, so the 600 seconds must come from the user property.
    EXPECT_TRUE(loaded->reminder_set()) << c.name;
    EXPECT_EQ(600, loaded->reminder_seconds()) << c.name;
  }

  // Read: Outlook's minutes snap to the steps the service knows.
  const struct {
    bool set;
    LONG minutes;
    bool expectedSet;
    int expectedSeconds;
  } read[] = {{true, 7, true, 600}, {true, 0, true, 300}, {true, 3 * 7 * 24 * 60, true, 604800}, {false, 0, false, -1}};
  for (const auto& c : read) {
    std::u16string id = MakeItem(u"Reminder", MakeDate(2031, 2, 3, 9), MakeDate(2031, 2, 3, 10));
    Var item = Item(id);
    ASSERT_EQ(S_OK, Put(item.Obj(), u"ReminderSet", Var::Bool(c.set)));
    // The minutes are left alone when the reminder is off, so that case shows that the flag by
    // itself decides.
    if (c.set) {
      ASSERT_EQ(S_OK, Put(item.Obj(), u"ReminderMinutesBeforeStart", Var(c.minutes)));
    }
    Call(item.Obj(), u"Save");
    Event* e = Loaded(id);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.expectedSet, e->reminder_set()) << c.minutes;
    EXPECT_EQ(c.expectedSeconds, e->reminder_seconds()) << c.minutes;
  }
}

TEST_F(OutlookCalendarTest, BothAddressResolversCacheAndLeaveNoScratchItem) {
  const struct {
    const char16_t* address;
    HRESULT book;
    std::u16string bookSmtp;
    HRESULT scratch;
    std::u16string scratchSmtp;
  } cases[] = {
      {u"Ann@Example.org", S_OK, u"Ann@Example.org", S_OK, u"ann@example.org"},
      {u"Bob Builder", 1168, u"", E_FAIL, u""},
  };
  // The two resolvers differ in what they report. The address book returns the address as it was
  // typed, and the scratch item gives it in lower case. For a name that cannot be resolved one
  // fails with 1168 and the other with E_FAIL.
  for (const auto& c : cases) {
    std::u16string smtp;
    EXPECT_EQ(c.book, outlook_->ResolveRecipientEmailAddressBook(c.address, smtp));
    // The address is compared on success alone; nothing is expected of the out parameter after a
    // failure.
    if (c.book == S_OK) {
      EXPECT_EQ(c.bookSmtp, smtp);
    }
  }
  {
    // A second resolver of its own, so the first one's cache does not answer.
    Outlook other(app_, UserInfo{});
    std::u16string folder;
    ASSERT_EQ(S_OK, other.Logon(u"Work", folder));
    for (const auto& c : cases) {
      std::u16string smtp;
      EXPECT_EQ(c.scratch, other.ResolveRecipientEmailEvent(c.address, smtp));
      if (c.scratch == S_OK) {
        EXPECT_EQ(c.scratchSmtp, smtp);
      }
    }
    // Found addresses come from the cache now: neither the address book
    // nor a new item is needed.
    MAPITestSetFault("IMAPISession::OpenAddressBook", MAPI_E_CALL_FAILED, 0);
    // With both faults set, a resolver that went back to MAPI would fail, so S_OK proves that the
    // answer was remembered. Each resolver must also return the spelling it found the first time.
    MAPITestSetFault("IMAPIFolder::CreateMessage", MAPI_E_CALL_FAILED, 0);
    std::u16string smtp;
    EXPECT_EQ(S_OK, outlook_->ResolveRecipientEmailAddressBook(u"Ann@Example.org", smtp));
    EXPECT_EQ(u"Ann@Example.org", smtp);
    EXPECT_EQ(S_OK, other.ResolveRecipientEmailEvent(u"Ann@Example.org", smtp));
    EXPECT_EQ(u"ann@example.org", smtp);
    MAPITestClearFaults();

    // The recipient table cannot be read after the scratch item was saved:
    // the resolution fails and the item goes all the same.
    MAPITestSetFault("IMAPITable::QueryRows", MAPI_E_CALL_FAILED, 0);
    // An address not asked for before, because a cached one would never reach the recipient table.
    EXPECT_NE(S_OK, other.ResolveRecipientEmailEvent(u"carol@example.org", smtp));
    MAPITestClearFaults();
    other.Logoff();
  }
  std::u16string message;
  // Counts what all the lookups left behind, those that failed included. The calendar was empty at
  // the start, so any event found here is a forgotten scratch item.
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  EXPECT_TRUE(outlook_->events().empty()) << "a scratch item stayed in the calendar";
}

TEST_F(OutlookCalendarTest, PatternsWithExceptionsRoundTripAndKeepTheirText) {
  using R = Recurrence;
  // Series in the user's own zone.
  MachineZone berlin("Europe/Berlin");
  // Times are UTC. A zero in mask, dayOfMonth, month or instance means that the pattern does not
  // use it, and instance 5 means the last one in the month. The moved and cancelled days all lie
  // before Berlin's change to summer time at the end of March, so each original start keeps the
  // hour 09:00 UTC.
  const struct {
    const char* name;
    DateTime start;
    int frequency, interval, mask, dayOfMonth, month, instance, count;
    DateTime moved, cancelled;
  } cases[] = {
      {"daily every 2 days", DateTime(6, 1, 2031, 9, 0, 0, 0), R::kDaily, 2, 0, 0, 0, 0, 6,
       DateTime(8, 1, 2031, 9, 0, 0, 0), DateTime(10, 1, 2031, 9, 0, 0, 0)},
      {"weekly Tue and Thu every 2 weeks", DateTime(7, 1, 2031, 9, 0, 0, 0), R::kWeekly, 2,
       R::kTuesday | R::kThursday, 0, 0, 0, 10, DateTime(9, 1, 2031, 9, 0, 0, 0), DateTime(21, 1, 2031, 9, 0, 0, 0)},
      {"monthly on the 15th", DateTime(15, 1, 2031, 9, 0, 0, 0), R::kMonthly, 1, 0, 15, 0, 0, 4,
       DateTime(15, 2, 2031, 9, 0, 0, 0), DateTime(15, 3, 2031, 9, 0, 0, 0)},
      {"monthly on the last Friday", DateTime(31, 1, 2031, 9, 0, 0, 0), R::kMonthly, 1, R::kFriday, 0, 0, 5, 4,
       DateTime(28, 2, 2031, 9, 0, 0, 0), DateTime(28, 3, 2031, 9, 0, 0, 0)},
      {"yearly on 3 March", DateTime(3, 3, 2031, 9, 0, 0, 0), R::kYearly, 1, 0, 3, 3, 0, 3,
       DateTime(3, 3, 2032, 9, 0, 0, 0), DateTime(3, 3, 2033, 9, 0, 0, 0)},
      {"every other year on 3 March", DateTime(3, 3, 2031, 9, 0, 0, 0), R::kYearly, 2, 0, 3, 3, 0, 3,
       DateTime(3, 3, 2033, 9, 0, 0, 0), DateTime(3, 3, 2035, 9, 0, 0, 0)},
  };
  // Both exceptions must fall on days the rule produces. Tuesday and Thursday every two weeks from
  // 7 January, for instance, gives 7, 9, 21 and 23 January: the 9th is moved, the 21st is
  // cancelled, and the 14th and 16th are not part of the series.
  for (const auto& c : cases) {
    auto e = Series(FromUtf8(c.name), c.start, u"Europe/Berlin");
    R* rule = e->recurrence();
    rule->set_frequency(c.frequency);
    rule->set_interval(c.interval);
    rule->set_day_of_week_mask(c.mask);
    rule->set_day_of_month(c.dayOfMonth);
    rule->set_month_of_year(c.month);
    rule->set_instance(c.instance);
    rule->set_count(c.count);
    // The occurrence moves two hours later on the same day, from 09:00 to 11:00 UTC, and gets a
    // title of its own.
    rule->AddException(Moved(c.moved, *c.moved.AddSeconds(7200), u"Moved"));
    rule->AddException(Cancelled(c.cancelled));
    // Made last, when all the fields of the rule are set, so that the text and the fields say the
    // same.
    rule->set_text(R::ToICal(*rule));
    std::u16string id, message;
    std::unique_ptr<DateTime> updated;
    ASSERT_EQ(S_OK, outlook_->Import(e.get(), id, updated, message)) << c.name;
    Event* loaded = Loaded(id);
    ASSERT_NE(nullptr, loaded) << c.name;
    ASSERT_TRUE(loaded->is_recurring()) << c.name;
    R* r = loaded->recurrence();
    ASSERT_NE(nullptr, r) << c.name;
    EXPECT_EQ(c.frequency, r->frequency()) << c.name;
    EXPECT_EQ(c.interval, r->interval()) << c.name;
    // Fields the case does not use are skipped, here and below, as the loaded rule may hold
    // something in them that the pattern implies.
    if (c.mask) {
      EXPECT_EQ(c.mask, r->day_of_week_mask()) << c.name;
    }
    if (c.dayOfMonth) {
      EXPECT_EQ(c.dayOfMonth, r->day_of_month()) << c.name;
    }
    if (c.month) {
      EXPECT_EQ(c.month, r->month_of_year()) << c.name;
    }
    if (c.instance) {
      EXPECT_EQ(c.instance, r->instance()) << c.name;
    }
    EXPECT_EQ(c.count, r->count()) << c.name;
    EXPECT_EQ(u"Europe/Berlin", r->time_zone()) << c.name;
    ASSERT_TRUE(r->start_date()) << c.name;
    EXPECT_EQ(c.start, *r->start_date()) << c.name;
    EXPECT_EQ(R::ToICal(*rule), R::ToICal(*r)) << c.name;
    // The text the rule came with is kept while the pattern says the same.
    EXPECT_EQ(rule->text(), r->text()) << c.name;
    auto exceptions = r->GetExceptions();
    ASSERT_EQ(2u, exceptions.size()) << c.name;
    // Exceptions are looked up by original date, so the test does not depend on the order in which
    // they come back.
    std::map<DateTime, Event*> byDate;
    for (Event* x : exceptions) byDate[*x->original_date()] = x;
    // Both dates have to be there before they are used: operator[] would insert a null pointer for
    // a missing one, and the checks below dereference it.
    ASSERT_TRUE(byDate.count(c.moved) && byDate.count(c.cancelled)) << c.name;
    EXPECT_EQ(kConfirmed, byDate[c.moved]->status()) << c.name;
    EXPECT_EQ(u"Moved", byDate[c.moved]->title()) << c.name;
    ASSERT_TRUE(byDate[c.moved]->start()) << c.name;
    EXPECT_EQ(*c.moved.AddSeconds(7200), *byDate[c.moved]->start()) << c.name;
    EXPECT_EQ(kCancelled, byDate[c.cancelled]->status()) << c.name;
  }

  // A change made in Outlook replaces the kept text by the pattern's own;
  // so does a kept text that does not parse.
  std::u16string weeklyId;
  // The ids of the loop above are gone, but its events are still in the calendar, each with its
  // case name as UID.
  for (auto& [id, e] : outlook_->events())
    if (e->ical_uid() == u"weekly Tue and Thu every 2 weeks") weeklyId = id;
  Event* weekly = Loaded(weeklyId);
  ASSERT_NE(nullptr, weekly);
  ASSERT_NE(nullptr, weekly->recurrence());
  // A copy, because the item is listed and loaded again before the two texts are compared.
  const std::u16string before = weekly->recurrence()->text();
  Var item = Item(weeklyId);
  Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
  // The interval goes from 2 to 3, so the kept text no longer matches the pattern. The change is
  // stored when the item is saved.
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Interval", Var(3)));
  Call(item.Obj(), u"Save");
  Event* changed = Loaded(weeklyId);
  ASSERT_NE(nullptr, changed);
  EXPECT_EQ(3, changed->recurrence()->interval());
  EXPECT_NE(before, changed->recurrence()->text());
  // The text now is exactly what the loaded rule itself yields, so the next reader sees an
  // interval of 3 in both places.
  EXPECT_EQ(Recurrence::ToICal(*changed->recurrence()), changed->recurrence()->text());
  Var garbage(u"not a rule");
  // Overwrites the kept text and leaves the pattern alone. Loading must neither fail nor hand the
  // unreadable text on.
  ASSERT_EQ(S_OK, SetUserProperty(item.Obj(), kRecurrenceUserProperty, garbage.v));
  changed = Loaded(weeklyId);
  ASSERT_NE(nullptr, changed);
  EXPECT_EQ(Recurrence::ToICal(*changed->recurrence()), changed->recurrence()->text());
}

// A deleted occurrence keeps the day it had in the series' own zone, also
// when that start lies on another day in the machine's zone.
TEST_F(OutlookCalendarTest, DeletedOccurrenceKeepsItsDayAcrossZones) {
  const struct {
    const char16_t* zone;
    DateTime start, cancelled;  // UTC
  } cases[] = {
      // Tuesday 20:00 in Los Angeles is Wednesday 04:00 UTC.
      {u"America/Los_Angeles", DateTime(8, 1, 2031, 4, 0, 0, 0), DateTime(15, 1, 2031, 4, 0, 0, 0)},
      // Tuesday 07:00 in Auckland is Monday 18:00 UTC.
      {u"Pacific/Auckland", DateTime(6, 1, 2031, 18, 0, 0, 0), DateTime(13, 1, 2031, 18, 0, 0, 0)},
      {u"Europe/Berlin", DateTime(7, 1, 2031, 7, 0, 0, 0), DateTime(14, 1, 2031, 7, 0, 0, 0)},
  };
  // In all three cases the weekday of the rule is a Tuesday in the series' own zone, while the UTC
  // start falls on Wednesday, Monday and Tuesday in turn. The cancelled start is one week after
  // the first.
  for (const auto& c : cases) {
    auto e = Series(c.zone, c.start, c.zone);
    e->recurrence()->set_frequency(Recurrence::kWeekly);
    e->recurrence()->set_day_of_week_mask(Recurrence::kTuesday);
    e->recurrence()->set_count(4);
    e->recurrence()->AddException(Cancelled(c.cancelled));
    std::u16string id, message;
    std::unique_ptr<DateTime> updated;
    ASSERT_EQ(S_OK, outlook_->Import(e.get(), id, updated, message));
    Event* loaded = Loaded(id);
    ASSERT_NE(nullptr, loaded);
    auto exceptions = loaded->recurrence()->GetExceptions();
    ASSERT_EQ(1u, exceptions.size());
    EXPECT_EQ(kCancelled, exceptions[0]->status());
    // The whole instant is compared, so both a wrong day and a wrong hour in the conversion
    // between the zones would show.
    EXPECT_EQ(c.cancelled, *exceptions[0]->original_date()) << ToUtf8(c.zone);
  }
}

TEST_F(OutlookCalendarTest, ListingGoesInPagesAndStopsProcessingWhenCancelled) {
  // The remainder keeps the day between 1 and 28, which exists in any month.
  for (int i = 0; i < 120; ++i)
    MakeItem(u"Item " + IntToString(i), MakeDate(2031, 1, 1 + i % 28, 8), MakeDate(2031, 1, 1 + i % 28, 9));
  // One of another class is not an appointment of ours.
  Var odd = Item(MakeItem(u"Odd", MakeDate(2031, 1, 1, 8), MakeDate(2031, 1, 1, 9)));
  // Differs from Outlook's usual IPM.Appointment in letter case alone, so the class is expected to
  // be compared exactly.
  std::u16string lower = u"ipm.appointment";
  SPropValue cls{};
  cls.ulPropTag = PR_MESSAGE_CLASS_W;
  // The property value points into the string above and owns nothing, so the string has to live
  // until the call is done. The cast counts on the wide characters of this MAPI layer being 16
  // bits.
  cls.Value.lpszW = (LPWSTR)lower.c_str();
  ASSERT_EQ(S_OK, SetMapiProperty(odd.Obj(), &cls));

  RecordingMonitor all;
  std::u16string message;
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, &all));
  EXPECT_EQ(120u, outlook_->events().size());
  // The item of the other class is counted as a row and shown in the progress, though not listed:
  // 121 steps for 120 events. The count shown starts at 0, so the last one is 120 of 121.
  ASSERT_EQ(121u, all.subTasks.size());
  EXPECT_EQ(FormatProgressCount(0, 121), all.subTasks.front());
  EXPECT_EQ(FormatProgressCount(120, 121), all.subTasks.back());

  // Cancelled within the first page: what was read until then is listed,
  // the rest of the table is paged through without being processed.
  UserInfo user;
  // A second backend starts with an empty map. In the first one the events of the full listing
  // could hide how far the cancelled listing came.
  user.email = u"me@example.org";
  Outlook fresh(app_, user);
  std::u16string folder;
  ASSERT_EQ(S_OK, fresh.Logon(u"Work", folder));
  RecordingMonitor cancelling(10);
  // Being cancelled is no failure: the call still returns true and keeps what it has.
  ASSERT_TRUE(fresh.FetchEvents(nullptr, message, &cancelling));
  EXPECT_EQ(10u, cancelling.subTasks.size());
  // Ten rows were processed. If the item of the other class is among them, nine events are listed,
  // otherwise ten.
  EXPECT_LE(fresh.events().size(), 10u);
  EXPECT_GE(fresh.events().size(), 9u);
  fresh.Logoff();
}

// A series made in the mail client carries its zone, so it loads.
TEST_F(OutlookCalendarTest, SeriesMadeInTheClientLoadsInTheMachineZone) {
  MachineZone berlin("Europe/Berlin");
  // Dates in the object model are local, so 09:00 in Berlin is expected further down as 08:00 UTC.
  std::u16string id = MakeItem(u"Weekly in Berlin", MakeDate(2031, 1, 7, 9), MakeDate(2031, 1, 7, 10));
  Var item = Item(id);
  Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
  // The type, 1 for weekly, goes first because the object model wants it set before the pattern's
  // other properties.
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"RecurrenceType", Var(1)));
  // The rule's weekday bits are passed on unchanged, so they have to have the same values as the
  // object model's.
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"DayOfWeekMask", Var(Recurrence::kTuesday)));
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Occurrences", Var(5)));
  Call(item.Obj(), u"Save");

  Event* e = Loaded(id);
  ASSERT_NE(nullptr, e);
  EXPECT_FALSE(e->load_failed());
  ASSERT_NE(nullptr, e->recurrence());
  EXPECT_EQ(u"Europe/Berlin", e->recurrence()->time_zone());
  ASSERT_TRUE(e->recurrence()->start_date());
  EXPECT_EQ(DateTime(7, 1, 2031, 8, 0, 0, 0), *e->recurrence()->start_date());
  EXPECT_EQ(5, e->recurrence()->count());
}

// Before the pattern is written, the item's zone carries the machine zone's
// own biases with the change dates of the series' zone.
TEST_F(OutlookCalendarTest, ItemZoneTakesTheMachineZonesBiases) {
  // Biases are minutes to add to local time to get UTC. New York is 300 with a further -60 in
  // summer, and Kolkata is -330 all year.
  const struct {
    const char* machine;
    LONG bias, standardBias, daylightBias;
  } cases[] = {{"America/New_York", 300, 0, -60}, {"Asia/Kolkata", -330, 0, 0}, {"UTC", 0, 0, 0}};
  for (const auto& c : cases) {
    MachineZone zone(c.machine);
    std::u16string id = MakeItem(u"Zone", MakeDate(2031, 1, 7, 9), MakeDate(2031, 1, 7, 10));
    Var item = Item(id);
    Recurrence rule;
    rule.set_time_zone(u"Europe/Berlin");
    rule.set_start_date(std::make_unique<DateTime>(7, 1, 2031, 8, 0, 0, 0));
    ASSERT_EQ(S_OK, outlook_->SetItemTimeZone(&rule, true, item.Obj())) << c.machine;
    LPSPropValue v = nullptr;
    ASSERT_EQ(S_OK, GetNamedProperty(item.Obj(), PSETID_Appointment, 0x8233, &v)) << c.machine;
    // The length has to be checked first, because the copy below reads 48 bytes whatever the
    // property holds.
    ASSERT_EQ(48u, v->Value.bin.cb);
    ZoneRecord record;
    std::memcpy(record.data(), v->Value.bin.lpb, 48);
    MAPIFreeBuffer(v);
    ZoneRule written = ZoneRuleFromRecord(record);
    EXPECT_EQ(c.bias, written.bias) << c.machine;
    EXPECT_EQ(c.standardBias, written.standardBias) << c.machine;
    EXPECT_EQ(c.daylightBias, written.daylightBias) << c.machine;
    // Berlin's summer: from March to October.
    EXPECT_EQ(3, written.daylightDate.wMonth) << c.machine;
    EXPECT_EQ(10, written.standardDate.wMonth) << c.machine;
  }
}

// A series the pattern cannot hold is refused before the item is touched:
// the stored series keeps its pattern and its exceptions, and the message
// names the event and the reason.
TEST_F(OutlookCalendarTest, SeriesThePatternCannotHoldLeavesTheItemAsItWas) {
  using R = Recurrence;
  MachineZone berlin("Europe/Berlin");
  auto e = Series(u"review@example.org", DateTime(7, 1, 2031, 9, 0, 0, 0), u"Europe/Berlin");
  e->set_title(u"Weekly review");
  e->recurrence()->set_frequency(R::kWeekly);
  e->recurrence()->set_day_of_week_mask(R::kTuesday);
  e->recurrence()->set_count(6);
  e->recurrence()->AddException(Moved(DateTime(14, 1, 2031, 9, 0, 0, 0), DateTime(14, 1, 2031, 11, 0, 0, 0), u"Moved"));
  e->recurrence()->AddException(Cancelled(DateTime(21, 1, 2031, 9, 0, 0, 0)));
  std::u16string id, message;
  std::unique_ptr<DateTime> updated;
  ASSERT_EQ(S_OK, outlook_->Import(e.get(), id, updated, message));
  Event* before = Loaded(id);
  ASSERT_NE(nullptr, before);
  // The rule's text and the number of exceptions are taken as values, since each pass of the loop
  // below loads the item again.
  const std::u16string rule = R::ToICal(*before->recurrence());
  const size_t exceptions = before->recurrence()->GetExceptions().size();
  ASSERT_EQ(2u, exceptions);

  const struct {
    const char* name;
    void (*change)(R&);
    const char* reason;
  } cases[] = {
      {"a count over the limit", [](R& r) { r.set_count(1000); }, "count 1000"},
      {"an unknown zone", [](R& r) { r.set_time_zone(u"Mars/Olympus"); }, "Mars/Olympus"},
      {"days without their position", [](R& r) {
         // The Tuesday mask is still set from the weekly rule, so the monthly rule names a
         // weekday, and with instance 0 it does not say which one of the month.
         r.set_frequency(R::kMonthly);
         r.set_instance(0);
       }, "position"},
  };
  for (const auto& c : cases) {
    // Each case starts from a copy of the good series, so one case's change does not carry over to
    // the next. The new title tells the refused event from the stored one.
    auto changed = e->Clone();
    changed->set_title(u"Weekly review (changed)");
    c.change(*changed->recurrence());
    std::u16string newId, text;
    std::unique_ptr<DateTime> stamp;
    EXPECT_NE(S_OK, outlook_->Update(id, changed.get(), newId, stamp, text)) << c.name;
    // The message has to name the event as it was passed in, not under the title the stored item
    // still has.
    EXPECT_NE(text.find(u"Weekly review (changed)"), std::u16string::npos) << c.name;
    EXPECT_NE(ToUtf8(text).find(c.reason), std::string::npos) << c.name << ": " << ToUtf8(text);
    Event* after = Loaded(id);
    ASSERT_NE(nullptr, after) << c.name;
    // The old title shows that not even the simple fields were written before the series was
    // refused.
    EXPECT_EQ(u"Weekly review", after->title()) << c.name;
    ASSERT_TRUE(after->recurrence()) << c.name;
    EXPECT_EQ(rule, R::ToICal(*after->recurrence())) << c.name;
    EXPECT_EQ(exceptions, after->recurrence()->GetExceptions().size()) << c.name;
  }
}

namespace {

// Every stored object of the profile's store file, column by column, as
// bytes: what "exactly as it was" is judged by.
struct StoredRow {
  // Each entry is a column's name and its value, joined by an equals sign. The props column is
  // held apart so that it can be compared byte by byte.
  std::vector<std::string> columns;
  std::string props;
  // Strict equality, by which a store that was not touched is judged. SameButModificationTime is
  // the looser test for one that was written and put back.
  bool operator==(const StoredRow&) const = default;
};
using StoredRows = std::map<int64_t, StoredRow>;

// Reads the store past MAPI, straight from the database, so leftovers that no MAPI call would show
// are found too.
StoredRows ReadStore(const std::string& home) {
  StoredRows out;
  std::string dir = home + "/data/pairwell-mapi/stores";
  DIR* d = opendir(dir.c_str());
  EXPECT_NE(nullptr, d) << dir;
  if (!d) return out;
  std::string file;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The last .db file found is used, so the profile is expected to have a single store.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) file = dir + "/" + name;
  }
  closedir(d);
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)) << file;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT * FROM objects ORDER BY id", -1, &st, nullptr));
  // A statement that could not be prepared is null; the loop is then skipped and the result stays
  // empty.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    StoredRow row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      // The value is fetched before its length, because SQLite may convert it first and the length
      // is that of the converted form. A NULL and an empty value both give a null pointer here, so
      // the two compare as equal.
      const void* bytes = sqlite3_column_blob(st, c);
      std::string value(static_cast<const char*>(bytes), bytes ? size_t(sqlite3_column_bytes(st, c)) : 0);
      std::string column = sqlite3_column_name(st, c);
      // The props column and the version of a row are judged apart: a
      // restored item differs in its modification time and version only.
      if (column == "props") row.props = value;
      else if (column != "version") row.columns.push_back(column + "=" + value);
    }
    // The first column is taken as the key, so the table's id has to come first.
    out[sqlite3_column_int64(st, 0)] = std::move(row);
  }
  // The statement goes before the database, which cannot be closed while a statement is open. Both
  // calls accept null.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The same objects with the same columns, their properties differing at most
// in one 8-byte value (the modification time the store stamps on a save).
bool SameButModificationTime(const StoredRows& a, const StoredRows& b) {
  // With equal sizes and each id of the one found in the other, both hold the same set of objects.
  if (a.size() != b.size()) return false;
  for (const auto& [id, row] : a) {
    auto other = b.find(id);
    if (other == b.end() || other->second.columns != row.columns) return false;
    const std::string& x = row.props;
    const std::string& y = other->second.props;
    // Positions can be compared only when the lengths agree; a longer or shorter blob is a real
    // change.
    if (x.size() != y.size()) return false;
    // first and last enclose all the bytes that differ within one object. Equal blobs leave first
    // at the size, which skips the check below.
    size_t first = x.size(), last = 0;
    for (size_t k = 0; k < x.size(); ++k)
      if (x[k] != y[k]) {
        first = std::min(first, k);
        last = k;
      }
    // Differences from byte 40 to 47 lie within eight bytes and pass (47 - 40 = 7), while 40 to 48
    // fail. The limit holds for each object by itself.
    if (first < x.size() && last - first >= 8) return false;
  }
  return true;
}

// A weekly series with guests, one moved and one cancelled occurrence.
std::unique_ptr<Event> GuestSeries(const std::u16string& title, int count, int moved, int cancelled) {
  using R = Recurrence;
  auto e = Series(u"atomic@example.org", DateTime(7, 1, 2031, 9, 0, 0, 0), u"Europe/Berlin");
  e->set_title(title);
  e->set_reminder_set(true);
  e->set_reminder_seconds(900);
  e->AddGuest(u"me@example.org", u"Me", kOrganizer, kAccepted);
  e->AddGuest(u"ann@example.org", u"Ann", kRequired, kAccepted);
  e->recurrence()->set_frequency(R::kWeekly);
  e->recurrence()->set_day_of_week_mask(R::kTuesday);
  e->recurrence()->set_count(count);
  const DateTime first(7, 1, 2031, 9, 0, 0, 0);
  // Week 2 is 2 * 604800 seconds after the first start: 21 January, 09:00 UTC. Adding seconds in
  // UTC keeps the hour in Berlin as long as the weeks stay before the change to summer time.
  auto day = [&](int week) { return *first.AddSeconds(int64_t(week) * 7 * 86400); };
  auto m = Moved(day(moved), *day(moved).AddSeconds(3 * 3600), title + u" (moved)");
  // The moved occurrence has guests of its own, Bob in place of Ann, so writing it also has to
  // write recipients that differ from the series'.
  m->AddGuest(u"me@example.org", u"Me", kOrganizer, kAccepted);
  m->AddGuest(u"bob@example.org", u"Bob", kOptional, kTentative);
  e->recurrence()->AddException(std::move(m));
  e->recurrence()->AddException(Cancelled(day(cancelled)));
  e->recurrence()->set_text(R::ToICal(*e->recurrence()));
  return e;
}

}  // namespace

// What an event says, without the item's id and modification time; with
// each exception's own fields.
std::string Picture(const Event* e) {
  // Built from the event's dump, so two writes of the same content can be compared as one string
  // although their ids and times differ.
  std::string out;
  auto add = [&out](const Event& x) {
    std::string dump = ToUtf8(x.Dump());
    size_t pos = 0;
    while (pos < dump.size()) {
      size_t end = dump.find('\n', pos);
      if (end == std::string::npos) end = dump.size();
      std::string line = dump.substr(pos, end - pos);
      // rfind with position 0 tests whether the line starts with the name, so the same words
      // inside a value do not drop a line.
      if (line.rfind("id = ", 0) != 0 && line.rfind("updated = ", 0) != 0) out += line + "\n";
      pos = end + 1;
    }
  };
  // An event that is missing gives a text no dump matches, so the comparison fails without a null
  // being followed.
  if (!e) return "<none>";
  add(*e);
  if (e->recurrence())
    for (const Event* x : e->recurrence()->GetExceptions()) add(*x);
  return out;
}

// Writing a series is all or nothing. A fault is walked through every call
// of each MAPI step that a clean write makes (the first call fails, then the
// second, ...): each failed update leaves the stored item exactly as it was,
// or, once an occurrence had been committed, puts it back with only its
// modification time new; each failed import leaves no item. Every failure
// names the event; a write that gets through a fault the layer may ignore
// (an optional read) stores what a clean write stores.
TEST_F(OutlookCalendarTest, FailedSeriesWritesLeaveTheItemAsItWasOrNoItem) {
  MachineZone berlin("Europe/Berlin");
  // The loops below write the series a great many times, so the backend is told not to pause in
  // its zone writes.
  outlook_->set_zone_write_pause(std::chrono::milliseconds(0));
  auto original = GuestSeries(u"Planning", 6, 1, 2);
  // The two states differ in title, count and both exception dates, so an update between them has
  // to remove old occurrences and write new ones.
  auto changed = GuestSeries(u"Planning (new)", 8, 3, 5);
  std::u16string id, message;
  std::unique_ptr<DateTime> updated;
  ASSERT_EQ(S_OK, outlook_->Import(original.get(), id, updated, message));
  auto update = [&](Event* event, std::u16string& text) {
    std::u16string sameId;
    std::unique_ptr<DateTime> stamp;
    return outlook_->Update(id, event, sameId, stamp, text);
  };
  auto import = [&](std::u16string& newId, std::u16string& text) {
    std::unique_ptr<DateTime> stamp;
    auto copy = changed->Clone();
    // A UID of its own, set on a copy, so the import stands beside the series that the updates
    // work on and does not touch it.
    copy->set_ical_uid(u"atomic-import@example.org");
    return outlook_->Import(copy.get(), newId, stamp, text);
  };
  std::u16string ignored;
  ASSERT_EQ(S_OK, update(changed.get(), ignored));
  // What a write without faults stores, taken once for the update and once for the import; later
  // writes that succeed despite a fault are held against it. The series then goes back to its
  // original state.
  const std::string cleanUpdate = Picture(Loaded(id));
  ASSERT_EQ(S_OK, update(original.get(), ignored));
  std::u16string importedId;
  ASSERT_EQ(S_OK, import(importedId, ignored));
  std::string cleanImport = Picture(Loaded(importedId));
  ASSERT_EQ(S_OK, outlook_->Delete(importedId, ignored));

  const char* steps[] = {"IMessage::SaveChanges", "IAttach::SaveChanges",   "IMessage::SetProps",
                         "IAttach::SetProps",     "IMessage::DeleteProps",  "IMessage::ModifyRecipients",
                         "IMessage::CreateAttach", "IMessage::DeleteAttach", "IMessage::OpenAttach",
                         "IAttach::OpenProperty", "IMessage::GetProps",     "IMessage::GetIDsFromNames",
                         "IMessage::GetRecipientTable", "IMessage::GetAttachmentTable"};
  constexpr ULONG kMany = 1000000;
  int leftAsItWas = 0, putBack = 0, noItem = 0;
  for (const char* step : steps) {
    // How often a clean update calls the step.
    MAPITestSetFaultAfter(step, MAPI_E_DISK_ERROR, kMany, 1);
    ASSERT_EQ(S_OK, update(changed.get(), ignored)) << step;
    // The fault is set too far off to be reached, and each call to the step brings it one nearer.
    // If 999963 are still pending out of 1000000, the step was called 37 times.
    const ULONG calls = kMany - MAPITestFaultPending(step);
    MAPITestClearFaults();
    ASSERT_EQ(S_OK, update(original.get(), ignored)) << step;
    // With skip at 0 the first call fails, and at calls - 1 the last. Each pass starts from the
    // original series, either because the update failed or because it is written back.
    for (ULONG skip = 0; skip < calls; ++skip) {
      // Read anew in each pass, since writing the original back after a success changes its
      // modification time.
      const StoredRows before = ReadStore(profile_->home());
      std::u16string text;
      MAPITestSetFaultAfter(step, MAPI_E_DISK_ERROR, skip, 1);
      HRESULT hr = update(changed.get(), text);
      // Cleared before anything else is done, because loading the event and writing the original
      // back use the same MAPI steps and would run into a fault still waiting.
      MAPITestClearFaults();
      const std::string report = ToUtf8(text);
      SCOPED_TRACE(std::string(step) + " failing after " + std::to_string(skip) + " calls: " + report);
      // The write succeeded although a call failed. What it stored must then be complete, not a
      // series with a part missing.
      if (hr == S_OK) {
        EXPECT_EQ(cleanUpdate, Picture(Loaded(id)));
        ASSERT_EQ(S_OK, update(original.get(), ignored));
        continue;
      }
      EXPECT_NE(report.find("\"Planning (new)\" was not written to Outlook"), std::string::npos);
      const StoredRows after = ReadStore(profile_->home());
      // The message says which of the two outcomes the caller was told, and the store is held to
      // exactly that one.
      if (report.find("put back as it was") != std::string::npos) {
        ++putBack;
        EXPECT_TRUE(SameButModificationTime(before, after));
      } else {
        ++leftAsItWas;
        EXPECT_NE(report.find("left as it was"), std::string::npos);
        EXPECT_TRUE(before == after);
      }
    }

    // The import of the same series.
    MAPITestSetFaultAfter(step, MAPI_E_DISK_ERROR, kMany, 1);
    ASSERT_EQ(S_OK, import(importedId, ignored)) << step;
    // Counted separately, as making a new item calls the steps a different number of times than
    // changing one.
    const ULONG importCalls = kMany - MAPITestFaultPending(step);
    MAPITestClearFaults();
    ASSERT_EQ(S_OK, outlook_->Delete(importedId, ignored)) << step;
    for (ULONG skip = 0; skip < importCalls; ++skip) {
      const StoredRows before = ReadStore(profile_->home());
      std::u16string newId, text;
      MAPITestSetFaultAfter(step, MAPI_E_DISK_ERROR, skip, 1);
      HRESULT hr = import(newId, text);
      MAPITestClearFaults();
      SCOPED_TRACE(std::string(step) + " import failing after " + std::to_string(skip) + " calls: " + ToUtf8(text));
      if (hr == S_OK) {
        EXPECT_EQ(cleanImport, Picture(Loaded(newId)));
        // Removes the item, so that the next pass again starts without it.
        ASSERT_EQ(S_OK, outlook_->Delete(newId, ignored));
        continue;
      }
      EXPECT_NE(ToUtf8(text).find("\"Planning (new)\" was not written to Outlook"), std::string::npos);
      EXPECT_NE(ToUtf8(text).find("no item was made"), std::string::npos);
      ++noItem;
      // The whole store is compared, so an item, recipient or attachment left behind by the failed
      // import would show.
      EXPECT_TRUE(before == ReadStore(profile_->home()));
    }
  }
  // Both kinds of failed update happened: before anything was committed
  // (nothing stored) and between the occurrences' commits (put back).
  EXPECT_GT(leftAsItWas, 0);
  EXPECT_GT(putBack, 0);
  EXPECT_GT(noItem, 0);
}
